// The real bramlo binary run as a child process, for the end-to-end tests.
#include "e2e_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);

void reread(e2e_process_t* p) { p->log = e2e_read_file(p->dir + "/bramlo.log"); }

void ended(e2e_process_t* p) {
  reread(p);
  // Read only after the child has ended, when the output is complete.
  p->output = e2e_read_file(p->dir + "/stdout.txt");
}

}  // namespace

std::string e2e_read_file(const std::string& path) {
  // A file that does not exist yet reads as empty, so waiting for the log may begin before the
  // child has created it.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool e2e_start(e2e_process_t* p, const std::string& dir, const std::vector<std::string>& args,
               int stdin_fd) {
  static char binary[] = BRAMLO_BINARY;
  // The pointers refer to the caller's strings, which stay valid through the call. All allocation
  // is done before the fork, so the child only makes system calls.
  std::vector<char*> argv;
  argv.push_back(binary);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out_path = dir + "/stdout.txt";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      // _exit keeps the child from running the parent's exit handlers or flushing its copied
      // buffers. The parent has already returned true, so it sees a failed start only as exit code
      // 127.
      _exit(127);
    }
    execv(binary, argv.data());
    _exit(127);
  }
  p->pid = pid;
  p->dir = dir;
  return true;
}

bool e2e_wait_log(e2e_process_t* p, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  for (;;) {
    reread(p);
    if (p->log.find(text) != std::string::npos) return true;
    // Checked after the read, so even a limit of zero looks at the log once.
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool e2e_wait_exit(e2e_process_t* p, std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  while (p->pid > 0) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs.
    if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
      p->status = status;
      // Once reaped, the number may be given to another process; -1 keeps later signals from
      // reaching that one.
      p->pid = -1;
      break;
    }
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended(p);
  return true;
}

void e2e_signal(const e2e_process_t* p, int signal_number) {
  if (p->pid > 0) kill(p->pid, signal_number);
}

void e2e_stop(e2e_process_t* p) {
  if (p->pid > 0) {
    kill(p->pid, SIGKILL);
    int status = 0;
    // This may block, because SIGKILL cannot be caught or ignored.
    waitpid(p->pid, &status, 0);
    p->status = status;
    p->pid = -1;
  }
  ended(p);
}

std::string e2e_sanitizer_report(const e2e_process_t* p) {
  // The marks are tried in this order, so the report returned need not be the earliest in the
  // output.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    const size_t at = p->output.find(mark);
    if (at != std::string::npos) return p->output.substr(at, 2000);
  }
  return "";
}

int e2e_exit_code(const e2e_process_t* p) {
  // The initial status of -1 does not count as a normal exit either and gives -1.
  return WIFEXITED(p->status) ? WEXITSTATUS(p->status) : -1;
}

int e2e_count(const e2e_process_t* p, const std::string& text) {
  int n = 0;
  // Matches do not overlap, and text must not be empty, or the search would never advance.
  for (size_t at = p->log.find(text); at != std::string::npos;
       at = p->log.find(text, at + text.size())) {
    n++;
  }
  return n;
}

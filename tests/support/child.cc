// A program run as a child process of a test, its output collected through pipes.
#include "tests/support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace bramlo_testing {

namespace {

// Reads a descriptor to its end into text, then closes it.
void drain(int fd, std::string* text) {
  char buffer[4096];
  for (;;) {
    // errno matters only after a failed read: an interrupted read is tried again, any other error
    // ends the text as the end of the pipe does.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
}

}  // namespace

child::child(const std::string& binary, const std::vector<std::string>& args,
             const std::string& dir, int stdin_fd) {
  start(binary, args, dir, stdin_fd);
}

child::~child() { stop(); }

bool child::start(const std::string& binary, const std::vector<std::string>& args,
                  const std::string& dir, int stdin_fd) {
  // Joins the readers of an earlier child before the strings they append to are cleared and the
  // thread members are assigned again.
  stop();
  out_.clear();
  err_.clear();
  status_ = -1;
  // The pointers borrow from binary and args; building the list before the fork leaves the child
  // nothing to allocate between fork and exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Close-on-exec, so that no other child of the test holds a pipe open.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : out) ::close(fd);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
    // The copies that dup2 makes on 0, 1 and 2 lack close-on-exec, so they survive the exec while
    // the pipe originals close. A failed step here exits with 126 and a failed exec with 127;
    // start still returns true, and exit_code gives the number. A relative binary path is resolved
    // after the chdir, so against dir.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 ||
        (!dir.empty() && ::chdir(dir.c_str()) != 0)) {
      ::_exit(126);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return false;
  }
  pid_ = pid;
  out_reader_ = std::thread(drain, out[0], &out_);
  err_reader_ = std::thread(drain, err[0], &err_);
  return true;
}

void child::reaped(int status) {
  status_ = status;
  pid_ = -1;
  // The pipes end with the child (and with any process it left holding them).
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool child::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  int status = 0;
  // waitpid gives 0 while the child runs, so the polling goes on until it returns the child's own
  // pid.
  const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (ended) reaped(status);
  return ended;
}

int child::wait(std::chrono::milliseconds limit) {
  if (!wait_exit(limit)) {
    stop();
    return -1;
  }
  return exit_code();
}

void child::signal(int signal_number) const {
  // With pid_ at -1, kill would signal every process that this one may signal.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

void child::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped(status);
  }
}

int child::exit_code() const {
  // On Linux an exit with 3 is stored as status 768 and gives 3; death by SIGKILL is no normal
  // exit and gives -1.
  return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string child::sanitizer_report() const {
  // Standard output is searched before standard error, and the marks in the order listed; the
  // result is at most 2000 characters from the mark on.
  for (const std::string* text : {&out_, &err_}) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
      const size_t at = text->find(mark);
      if (at != std::string::npos) return text->substr(at, 2000);
    }
  }
  return "";
}

int wait_reparented(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bramlo_testing

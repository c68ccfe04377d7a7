// Helpers shared by the application's tests: temporary directories, small
// files, and running the bramlo binary as a child process.
#ifndef BRAMLO_TESTS_APP_SUPPORT_H
#define BRAMLO_TESTS_APP_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

// A directory of its own for one test, removed with everything in it.
class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/bramlo-app-test.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~temp_dir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads a descriptor to its end into text.
inline void drain(int fd, std::string* text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// A running bramlo process whose standard output and error are collected.
class child {
 public:
  // Starts binary with args (argv[0] is added) in directory dir.
  child(const std::string& binary, const std::vector<std::string>& args, const std::string& dir) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Collect both streams in the background so that a full pipe never
    // stalls the child.
    out_reader_ = std::thread(drain, out_fd_, &out_);
    err_reader_ = std::thread(drain, err_fd_, &err_);
  }
  ~child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    join_readers();
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the end of the process (at most timeout); returns its exit
  // status, -1 when it did not end normally in time (then it is killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_ >= 0 || pid_ <= 0) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = status;
        exit_status_ = -1;
        join_readers();
        return exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = status;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    join_readers();
    return exit_status_;
  }

  // Output so far is only complete after wait().
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    for (int* fd : {&out_fd_, &err_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int exit_status_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// Polls cond every few milliseconds until it holds or timeout passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace app_test

#endif

// A program run as a child process of a test.
#ifndef BRAMLO_TESTS_SUPPORT_CHILD_H
#define BRAMLO_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bramlo_testing {

/* A program run as a child process.  It runs in a directory of the test's
 * choice with its standard input on /dev/null or on a descriptor that the test
 * hands over; its standard output and error are collected apart, each through
 * a pipe that a thread of its own reads, so that a full pipe never stalls the
 * child.  The child is always reaped: the destructor kills one that still runs.
 * One thread uses an object. */
class child {
 public:
  child() = default;
  /* Starts at once; see start. */
  child(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
        int stdin_fd = -1);
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  /* Runs binary with args (argv[0] is the binary) in dir ("" keeps the test's
   * own working directory); stdin_fd (when >= 0) becomes its standard input,
   * which the test may close afterwards.  A child that an earlier start left
   * running is killed and reaped first.  False when it cannot be started. */
  bool start(const std::string& binary, const std::vector<std::string>& args,
             const std::string& dir, int stdin_fd = -1);

  /* The child's pid while it runs, else -1. */
  pid_t pid() const { return pid_; }

  /* Waits up to limit for the child to end.  True when it has ended; its
   * output is then complete. */
  bool wait_exit(std::chrono::milliseconds limit);

  /* Waits up to limit; the exit code, or -1 when it was ended by a signal or
   * did not end in time (it is then killed). */
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  /* Sends the signal while the child runs. */
  void signal(int signal_number) const;

  /* Kills the child if it still runs, reaps it and completes its output. */
  void stop();

  /* The exit code of an ended child; -1 when a signal ended it or it never
   * ended. */
  int exit_code() const;

  /* Its standard output and error; complete once it has ended. */
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  /* The first report of a sanitizer on standard output or error, or "" (in
   * the sanitizer build a report does not change an exit status of 1). */
  std::string sanitizer_report() const;

 private:
  void reaped(int status);

  pid_t pid_ = -1;
  int status_ = -1;  // the wait status once the child has ended
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

/* Waits up to limit for pid to end, a process that is no child object's: a
 * daemon that was reparented to this process, which made itself a subreaper
 * (prctl PR_SET_CHILD_SUBREAPER) before the daemon's parent ended.  Its exit
 * code, or -1 when a signal ended it or it did not end in time (it is then
 * killed and reaped). */
int wait_reparented(pid_t pid, std::chrono::milliseconds limit);

}  // namespace bramlo_testing

#endif

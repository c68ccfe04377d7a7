#ifndef BRAMLO_TESTS_E2E_PROCESS_H
#define BRAMLO_TESTS_E2E_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

/* The real bramlo binary run as a child process for the end-to-end tests.  It
 * runs in its base directory; what it logs is read back from the log file
 * there (flushed after every line), its standard output and error go to
 * "stdout.txt" beside it.  The child is always reaped. */

struct e2e_process_t {
  pid_t pid = -1;
  std::string dir;    /* the base directory and working directory */
  std::string log;    /* the log file's content, as last read */
  std::string output; /* its standard output and error, read once it has ended */
  int status = -1;    /* the wait status once the child has ended */
};

/* Starts BRAMLO_BINARY with args in dir; stdin_fd (when >= 0) becomes its
 * standard input, else /dev/null.  Returns false when it cannot be started. */
bool e2e_start(e2e_process_t* p, const std::string& dir, const std::vector<std::string>& args,
               int stdin_fd = -1);

/* Re-reads the log until text appears in it or the limit passes; true when it
 * appeared. */
bool e2e_wait_log(e2e_process_t* p, const std::string& text, std::chrono::milliseconds limit);

/* Waits for the child to end; true when it ended within the limit (the wait
 * status is then in status and the log re-read). */
bool e2e_wait_exit(e2e_process_t* p, std::chrono::milliseconds limit);

void e2e_signal(const e2e_process_t* p, int signal_number);

/* Kills the child if it still runs and reaps it. */
void e2e_stop(e2e_process_t* p);

/* Exit code of an ended child, -1 when a signal ended it. */
int e2e_exit_code(const e2e_process_t* p);

/* The first report of a sanitizer in the child's output, or "" (for the
 * sanitizer build: its reports do not change bramlo's exit status of 1). */
std::string e2e_sanitizer_report(const e2e_process_t* p);

/* Occurrences of text in the log as last read. */
int e2e_count(const e2e_process_t* p, const std::string& text);

/* The whole content of a file; empty when it cannot be read. */
std::string e2e_read_file(const std::string& path);

#endif

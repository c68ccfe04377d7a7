// What the program's log writes to standard output, captured for a test.
#ifndef BRAMLO_TESTS_SUPPORT_LOG_CAPTURE_H
#define BRAMLO_TESTS_SUPPORT_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>

#include "app/config.h"

namespace bramlo_testing {

/* Captures the log's lines on standard output (the log echoes there unless
 * the configuration's background flag is set) from construction until end().
 * With debug_lines the configuration's verbose flag is set for that time and
 * restored afterwards, so that debug lines are captured too; without, the
 * flag is left to the code under test.  One capture at a time: it rests on
 * GoogleTest's capture of standard output.  Header only, for the tests that
 * link the program's core. */
class log_capture {
 public:
  explicit log_capture(bool debug_lines = true)
      : debug_lines_(debug_lines), saved_verbose_(bramlo_config.verbose) {
    if (debug_lines_) bramlo_config.verbose = 1;
    testing::internal::CaptureStdout();
  }
  ~log_capture() {
    if (!ended_) end();
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  /* Ends the capture and gives what was captured. */
  std::string end() {
    ended_ = true;
    if (debug_lines_) bramlo_config.verbose = saved_verbose_;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool debug_lines_;
  int saved_verbose_;
  bool ended_ = false;
};

}  // namespace bramlo_testing

#endif

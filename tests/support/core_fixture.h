// The fixture of the tests that work on the program's global state.
#ifndef BRAMLO_TESTS_SUPPORT_CORE_FIXTURE_H
#define BRAMLO_TESTS_SUPPORT_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace bramlo_testing {

/* The program's global state as a case starts it.  SetUp resets every module
 * that keeps state of its own (the life cycle, the playlist module, the main
 * loop, the cue file, metadata updates, cross-fade and re-encoding) as at
 * process start, gives the global configuration record its defaults with the
 * base directory dir_ (a fresh temporary directory) and the background flag
 * set, so that the log writes its file only (a case that reads the log's echo
 * on standard output clears the flag), and opens the log file there.
 * TearDown closes the log, resets every module again and releases the record;
 * no update thread may run then.  A fixture that needs more adds it in its own
 * SetUp after calling this one's.  For the tests that link the stream engine
 * (library bramlo_core_fixture). */
class core_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  temp_dir temp_;
  const std::string dir_ = temp_.path();
};

}  // namespace bramlo_testing

#endif

// The life-cycle module: the safe point, the shut-down routine and the stop rules, with and without
// the program's record.
#include "app/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "support/sock.h"
#include "tests/support/core_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using bramlo_testing::log_capture;

// What the record's operations saw, in order.
std::vector<std::string> calls;

void note_hangup() {
  // The log file is reopened before the record's part of SIGHUP runs.
  calls.push_back(bramlo_config.log_file != nullptr ? "hangup, log open" : "hangup, log closed");
}
void note_skip() { calls.push_back("skip"); }

class LifecycleTest : public bramlo_testing::core_fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(core_fixture::SetUp());
    bramlo_config.background = 0;  // the cases read the log's echo on standard output
    calls.clear();
  }
};

// The safe point carries out SIGHUP, then SIGUSR1, once each, with the
// record's part after the core's; without a record only the core's part runs.
TEST_F(LifecycleTest, TheSafePointRunsTheRecordsPartOfEachSignal) {
  const bramlo_lifecycle_t record = {nullptr, nullptr, nullptr, note_hangup, note_skip};
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "none");
    calls.clear();
    bramlo_lifecycle_install(installed ? &record : nullptr);
    log_capture log;
    bramlo_signals_usr1(SIGUSR1);
    bramlo_signals_hup(SIGHUP);
    bramlo_signals_check();
    bramlo_signals_check();  // nothing is left to do
    const std::string out = log.end();
    const std::vector<std::string> expected = {"hangup, log open", "skip"};
    EXPECT_EQ(installed ? expected : std::vector<std::string>(), calls);
    EXPECT_EQ(
        "DEBUG: Caught SIGHUP, cycling logfiles and reloading playlist...\n"
        "DEBUG: Caught SIGUSR1, skipping to next track...\n",
        out);
  }
}

// The two stop rules follow SIGTERM through the program's handler, the socket
// module gets the flag from bramlo_signals_setup, and the reset clears them.
TEST_F(LifecycleTest, StopRulesFollowTheStopFlagUntilReset) {
  bramlo_signals_setup();
  EXPECT_EQ(0, bramlo_signals_stop_pending());
  EXPECT_EQ(0, bramlo_lifecycle_stopping());
  EXPECT_EQ(0, sock_interrupted());
  ASSERT_EQ(0, ::raise(SIGTERM));
  EXPECT_NE(0, bramlo_signals_stop_pending());
  EXPECT_NE(0, bramlo_lifecycle_stopping());
  EXPECT_EQ(1, sock_interrupted());
  bramlo_lifecycle_reset_for_tests();
  EXPECT_EQ(0, bramlo_signals_stop_pending());
  EXPECT_EQ(0, bramlo_lifecycle_stopping());
  EXPECT_EQ(0, sock_interrupted());
  // The program's dispositions leave with the test: its SIGCHLD handler would
  // reap the children of the death tests.
  sock_set_interrupt_check(nullptr);
  for (int number : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD}) {
    ::signal(number, SIG_DFL);
  }
}

// In the child of each death test: the operations write what they see to
// standard error, where the routine's last line is sent too.
void say(const char* text) { std::fputs(text, stderr); }
void teardown() {
  say(bramlo_setup_shutting_down() != 0 && bramlo_lifecycle_stopping() != 0
          ? "teardown while shutting down\n"
          : "teardown too early\n");
}
void lock() { say(bramlo_config.streams != nullptr ? "lock\n" : "lock after the release\n"); }
void unlock() {
  say(bramlo_config.streams == nullptr ? "unlock\n" : "unlock before the release\n");
}
void fail_again() {
  say("teardown\n");
  bramlo_setup_shutdown();  // a fatal error inside the routine ends it at once
}

// The routine runs the record's teardown, then releases the configuration
// inside the lock, logs its last line and exits with status 1; without a record
// it does its own part only.
TEST_F(LifecycleTest, ShutdownRunsTheRecordAroundTheRelease) {
  const bramlo_lifecycle_t full = {teardown, lock, unlock, nullptr, nullptr};
  const bramlo_lifecycle_t nested = {fail_again, lock, unlock, nullptr, nullptr};
  const struct {
    const char* name;
    const bramlo_lifecycle_t* record;
    const char* output;
  } cases[] = {
      {"record", &full, "^teardown while shutting down\nlock\nunlock\nBramlo Exiting\\.\\.\\.\n$"},
      {"none", nullptr, "^Bramlo Exiting\\.\\.\\.\n$"},
      {"fatal error inside", &nested, "^teardown\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          bramlo_lifecycle_install(c.record);
          bramlo_setup_shutdown();
        },
        ::testing::ExitedWithCode(1), c.output);
  }
}

}  // namespace

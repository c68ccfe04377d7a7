// The shared test helpers: the temporary directory and the child-process runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/timing.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace {

using bramlo_testing::child;
using bramlo_testing::exists;
using bramlo_testing::read_file;
using bramlo_testing::temp_dir;
using namespace std::chrono_literals;

// TMPDIR names where the directory goes; removing it takes nested files and
// directories along, and a symbolic link inside goes without what it names.
TEST(TestingTempDir, HonoursTmpdirAndRemovesWithoutFollowingLinks) {
  temp_dir outside;
  const std::string kept = outside.write("kept", std::string("keep"));
  const char* saved = getenv("TMPDIR");
  const std::string saved_value = saved != nullptr ? saved : "";
  ASSERT_EQ(0, setenv("TMPDIR", outside.path().c_str(), 1));
  std::string path;
  {
    temp_dir dir;
    path = dir.path();
    EXPECT_EQ(0u, path.find(outside.path() + "/")) << path;
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    dir.write("sub/file", std::string("x"));
    ASSERT_EQ(0, symlink(kept.c_str(), (dir / "link").c_str()));
    ASSERT_EQ(0, symlink(outside.path().c_str(), (dir / "sub/dirlink").c_str()));
  }
  if (saved != nullptr) {
    setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_FALSE(exists(path));
  EXPECT_EQ("keep", read_file(kept));
}

// Standard output and error come back apart with the exit code; standard
// input is the descriptor handed over; a child that outlives the wait is
// killed.
TEST(TestingChild, CollectsTheStreamsAndKillsWhatOutlivesTheWait) {
  temp_dir dir;
  int in[2];
  ASSERT_EQ(0, pipe(in));
  ASSERT_EQ(4, write(in[1], "data", 4));
  close(in[1]);
  child p("/bin/sh", {"-c", "pwd; cat; echo oops >&2; exit 3"}, dir.path(), in[0]);
  close(in[0]);
  EXPECT_EQ(3, p.wait(10s));
  EXPECT_EQ(dir.path() + "\ndata", p.out());
  EXPECT_EQ("oops\n", p.err());
  EXPECT_EQ(-1, p.pid());

  ASSERT_TRUE(p.start("/bin/sleep", {"30"}, ""));
  EXPECT_FALSE(p.wait_exit(50ms));
  const int64_t start = timing_monotonic_ms();
  EXPECT_EQ(-1, p.wait(100ms));
  EXPECT_LT(timing_monotonic_ms() - start, 10000);
  EXPECT_EQ(-1, p.exit_code());

  ASSERT_TRUE(p.start("/bin/sleep", {"30"}, ""));
  p.signal(SIGTERM);
  EXPECT_EQ(-1, p.wait(10s));  // ended by the signal
  EXPECT_EQ("", p.out());
}

}  // namespace

// The log: lines and debug lines, the echo, the error text, the base directory and reopening.
#include "app/log.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/util.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

using bramlo_testing::is_symlink;
using bramlo_testing::log_capture;
using bramlo_testing::read_file;
using bramlo_testing::temp_dir;
using bramlo_testing::write_file;

// While set, every allocation through operator new fails, as it does once
// memory has run out (the replacement is at the end of this file).
std::atomic<bool> heap_exhausted{false};

struct exhausted_heap {  // for the scope of a block
  exhausted_heap() { heap_exhausted = true; }
  ~exhausted_heap() { heap_exhausted = false; }
  exhausted_heap(const exhausted_heap&) = delete;
  exhausted_heap& operator=(const exhausted_heap&) = delete;
};

// Counts directory entries, which include "." and ".." and the descriptor opened for the listing
// itself. The number is therefore too high by a fixed amount, and only the difference between two
// calls means anything.
int open_descriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) ++count;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

// Points the global configuration at a directory of its own; the log is
// closed again at the end.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bramlo_config.background = 1;  // no echo to the test's standard output
    bramlo_config.verbose = 0;
    bramlo_setup_set_string(&bramlo_config.base_directory, dir_.path().c_str());
  }
  // The configuration is global and outlives the test, so the pointer is cleared after the release
  // and the next SetUp does not find a freed string. The log is closed here, before dir_ is
  // destroyed.
  void TearDown() override {
    bramlo_log_close_logfile();
    bramlo_util_free(bramlo_config.base_directory);
    bramlo_config.base_directory = nullptr;
  }
  std::string log_path() const { return dir_ / "bramlo.log"; }
  temp_dir dir_;
};

// Every line is built without the heap, so that it is written also when
// memory has run out.
TEST_F(LogTest, LinesAndDebugLines) {
  write_file(log_path(), "earlier\n");
  ASSERT_EQ(1, bramlo_log_open_logfile());
  const std::string long_message(9000, 'x');
  {
    exhausted_heap no_heap;
    bramlo_log("normal %d", 1);
    bramlo_log_debug("hidden %d", 2);
    bramlo_config.verbose = 1;
    bramlo_log_debug("shown %s", "now");
    bramlo_log_string("%s\n", "50% literal %s");
    bramlo_log_string("DEBUG: %s\n", "raw");
    bramlo_log("%s", long_message.c_str());
    bramlo_log_string("%s\n", long_message.c_str());
  }
  // Flushed after every line: the file is current before it is closed.
  EXPECT_EQ("earlier\nnormal 1\nDEBUG: shown now\n50% literal %s\nDEBUG: raw\n" +
                std::string(8191, 'x') + "\n" + std::string(8191, 'x') + "\n",
            read_file(log_path()));
}

TEST_F(LogTest, ForegroundEchoesToStandardOutputOnly) {
  bramlo_config.background = 0;
  log_capture capture(false);
  bramlo_log("before the file");
  EXPECT_EQ(1, bramlo_log_open_logfile());
  {
    exhausted_heap no_heap;
    bramlo_log("on both, %s", "longer than a string keeps in itself");
  }
  bramlo_config.background = 1;
  bramlo_log("file only");
  const std::string both = "on both, longer than a string keeps in itself\n";
  EXPECT_EQ("before the file\n" + both, capture.end());
  EXPECT_EQ(both + "file only\n", read_file(log_path()));
}

// The "Out of memory" path with no allocation left: the shut-down routine
// still logs its last line and the program ends with status 1.
TEST_F(LogTest, OutOfMemoryEndsThroughTheShutDownRoutine) {
  ASSERT_EQ(1, bramlo_log_open_logfile());
  EXPECT_EXIT(
      {
        heap_exhausted = true;
        bramlo_util_out_of_memory();
      },
      ::testing::ExitedWithCode(1), "^Out of memory\n$");
  EXPECT_EQ("Bramlo Exiting...\n", read_file(log_path()));
}

TEST_F(LogTest, ErrorTextIsPerThreadAndMayQuoteItself) {
  bramlo_log_error("first %d", 1);
  EXPECT_STREQ("first 1", bramlo_log_get_error());
  // The argument points at the very text that the call replaces. The new text has to be complete
  // before the old one is overwritten, or the quote would be damaged.
  bramlo_log_error("[%s]", bramlo_log_get_error());
  EXPECT_STREQ("[first 1]", bramlo_log_get_error());
  bramlo_log_error("%s", std::string(9000, 'e').c_str());
  EXPECT_EQ(8191u, std::string(bramlo_log_get_error()).size());

  bramlo_log_error("main thread");
  std::string seen_there;
  std::thread other([&] {
    seen_there = bramlo_log_get_error();
    bramlo_log_error("other thread");
  });
  // Joining first makes it sound to read seen_there here, and ensures the other thread has already
  // set its own text when the main thread's is checked.
  other.join();
  EXPECT_EQ("", seen_there);
  EXPECT_STREQ("main thread", bramlo_log_get_error());
}

TEST_F(LogTest, BaseDirectoryRules) {
  bramlo_util_free(bramlo_config.base_directory);
  bramlo_config.base_directory = nullptr;
  EXPECT_EQ(0, bramlo_log_open_logfile());
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());

  // 1017 characters fail the length test; 1016 pass it, but "/bramlo.log"
  // does not fit behind them, and the path is refused rather than cut.
  for (size_t length : {1017u, 1016u, 1013u}) {
    SCOPED_TRACE(length);
    std::string base = "/" + std::string(length - 1, 'd');
    bramlo_setup_set_string(&bramlo_config.base_directory, base.c_str());
    // Puts a different text in place, so that the message left by the previous round cannot
    // satisfy the check.
    bramlo_log_error("unchanged");
    EXPECT_EQ(0, bramlo_log_open_logfile());
    EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  }
  // 1012 characters and the name make 1023: that fits, and the open itself fails.
  std::string base = "/" + std::string(1011, 'd');
  bramlo_setup_set_string(&bramlo_config.base_directory, base.c_str());
  EXPECT_EQ(0, bramlo_log_open_logfile());
  // The path fits the buffer, but its single directory name of 1011 characters is longer than the
  // file system allows, so this error comes from the system.
  EXPECT_EQ("Error while opening " + base + "/bramlo.log, error: File name too long",
            std::string(bramlo_log_get_error()));
  EXPECT_EQ(nullptr, bramlo_config.log_file);
}

TEST_F(LogTest, PlantedLinkIsRefusedAndLeftAlone) {
  const std::string target = dir_ / "victim";
  write_file(target, "keep");
  // The log's own path becomes a link to another file. Following it would append log lines to that
  // file, so the open must fail even though the target exists and is writable.
  ASSERT_EQ(0, ::symlink(target.c_str(), log_path().c_str()));
  EXPECT_EQ(0, bramlo_log_open_logfile());
  EXPECT_EQ("Error while opening " + log_path() + ", error: Too many levels of symbolic links",
            std::string(bramlo_log_get_error()));
  bramlo_log("goes nowhere");
  EXPECT_EQ("keep", read_file(target));
  EXPECT_TRUE(is_symlink(log_path()));
}

TEST_F(LogTest, ReopenAfterRotationAndInitializeTwice) {
  int before = open_descriptors();
  bramlo_log_initialize();
  bramlo_log_initialize();  // background mode opens the file twice
  // Two calls may leave only one more descriptor than before: the second has to close the first
  // file or it would leak.
  EXPECT_EQ(before + 1, open_descriptors());
  ASSERT_EQ(0, std::rename(log_path().c_str(), (dir_ / "old.log").c_str()));
  // Renaming does not affect the open file, so this line still goes to old.log. Only the reopen
  // looks up the path again and creates a new file.
  bramlo_log("still old");
  EXPECT_EQ(1, bramlo_log_reopen_logfile());
  bramlo_log("new");
  EXPECT_EQ("Logfile opened\nLogfile opened\nstill old\n", read_file(dir_ / "old.log"));
  EXPECT_EQ("new\n", read_file(log_path()));
  bramlo_log_shutdown();
  EXPECT_EQ(nullptr, bramlo_config.log_file);
  EXPECT_EQ(before, open_descriptors());
}

// Lines from several threads while the main thread rotates the file: every
// line arrives whole, exactly once, in one of the files.
TEST_F(LogTest, ConcurrentLinesSurviveReopens) {
  ASSERT_EQ(1, bramlo_log_open_logfile());
  constexpr int kThreads = 4, kLines = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value because the loop changes it; done is shared and outlives
    // the threads, which are joined below.
    writers.emplace_back([t, &done] {
      for (int i = 0; i < kLines; ++i) bramlo_log("writer %d line %d %s", t, i, "payload");
      ++done;
    });
  }
  int rotations = 0;
  while (done.load() < kThreads) {
    // Each file gets a new number, so no earlier part is overwritten. Lines written between the
    // rename and the reopen land in the renamed part.
    std::rename(log_path().c_str(), (dir_ / ("part" + std::to_string(rotations++))).c_str());
    bramlo_log_reopen_logfile();
  }
  // All writers have ended and the file is closed before anything is read, so no line can be
  // missing merely because it was still on its way.
  for (auto& w : writers) w.join();
  bramlo_log_close_logfile();
  std::string all = read_file(log_path());
  for (int r = 0; r < rotations; ++r) all += read_file(dir_ / ("part" + std::to_string(r)));
  std::vector<int> seen(kThreads * kLines, 0);
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    char tail[16] = {};
    ASSERT_EQ(3, std::sscanf(line.c_str(), "writer %d line %d %15s", &t, &i, tail)) << line;
    ASSERT_STREQ("payload", tail);
    ++seen[t * kLines + i];
    ++count;
  }
  EXPECT_EQ(kThreads * kLines, count);
  for (int s : seen) EXPECT_EQ(1, s);
}

}  // namespace

// The replacement allocation functions of this test program: malloc and free,
// and a failure while heap_exhausted is set.  The array and no-throw forms
// come to these.  Kept out of line, so that the compiler does not take a
// free() inlined behind a new expression for a mismatch.
__attribute__((noinline)) void* operator new(size_t size) {
  if (!heap_exhausted.load()) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  }
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, size_t) noexcept { std::free(block); }

// The utilities: texts, line reads, play time, paths, error texts and own files.
#include "app/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "app/cmdline.h"
#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "app/setup.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace {

using bramlo_testing::eventually;
using bramlo_testing::read_file;
using bramlo_testing::temp_dir;
using bramlo_testing::write_file;

std::string take(char* text) {
  std::string copy = text != nullptr ? text : "<none>";
  bramlo_util_free(text);
  return copy;
}

TEST(UtilTest, MissingTextsReadAsNull) {
  char* copy = bramlo_util_strdup(nullptr);
  EXPECT_STREQ("(null)", copy);
  bramlo_util_free(copy);
  EXPECT_STREQ("(null)", bramlo_util_nullcheck(nullptr));
  EXPECT_STREQ("x", bramlo_util_nullcheck("x"));
  bramlo_util_free(nullptr);
  EXPECT_EQ(nullptr, bramlo_util_fopen_for_reading(""));
  EXPECT_EQ(nullptr, bramlo_util_fopen_for_writing(nullptr));
  EXPECT_EQ(nullptr, bramlo_util_fopen_for_writing(""));  // attempted, and refused by the system
  EXPECT_EQ(0, bramlo_util_file_readable(""));
  EXPECT_EQ(nullptr, bramlo_util_read_line(nullptr));
  EXPECT_EQ(nullptr, bramlo_util_file_time(128, 1, nullptr));
}

TEST(UtilTest, ReadLineCases) {
  const std::string long_line(2000, 'a');
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> lines;  // every call's result up to and including ""
  } cases[] = {
      {"final newline", "one\ntwo\n", {"one\n", "two\n", ""}},
      {"no final newline", "one\ntwo", {"one\n", "two", ""}},
      {"blank lines", "\n\nx\n", {"\n", "\n", "x\n", ""}},
      {"empty file", "", {""}},
      {"2000 characters",
       long_line + "\n",
       {std::string(1023, 'a'), std::string(977, 'a') + "\n", ""}},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "lines", c.content);
    FILE* in = bramlo_util_fopen_for_reading((dir / "lines").c_str());
    ASSERT_NE(nullptr, in);
    for (const auto& expected : c.lines) EXPECT_EQ(expected, take(bramlo_util_read_line(in)));
    bramlo_util_fclose(in);
  }
}

TEST(UtilTest, ReadLineReportsReadErrors) {
  temp_dir dir;
  // A stream opened for writing only cannot be read.
  FILE* out = std::fopen((dir / "w").c_str(), "w");
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(nullptr, bramlo_util_read_line(out));
  EXPECT_EQ(0u, std::string(bramlo_log_get_error()).find("Got error while reading file, error: ["));
  std::fclose(out);
}

TEST(UtilTest, FileTimeAndPercent) {
  const struct {
    int bitrate;
    unsigned size;
    const char* text;
  } cases[] = {
      {128, 4800000, "0:0:5:0"}, {0, 4800000, "0:0:0:0"},
      {8, 3725000, "0:1:2:5"},   // 1000 bytes per second
      {8, 90061000, "1:1:1:1"},  // a day, an hour, a minute and a second
      {128, 100, "0:0:0:0"},     {8, 4294967295u, "49:17:2:47"},  // the largest size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[16];
    EXPECT_STREQ(c.text, bramlo_util_file_time(c.bitrate, c.size, buffer));
  }
  EXPECT_EQ(0.0, bramlo_util_percent(5, 0));
  EXPECT_NEAR(33.3333333, bramlo_util_percent(1, 3), 1e-6);
  EXPECT_EQ(100.0, bramlo_util_percent(7, 7));
}

TEST(UtilTest, RandomFileNameAndBasePath) {
  char name[64];
  EXPECT_EQ(name, bramlo_util_get_random_filename(name, "playlist"));
  EXPECT_EQ("bramlo.playlist." + std::to_string(::getpid()), std::string(name));
  EXPECT_EQ(nullptr, bramlo_util_get_random_filename(nullptr, "x"));
  EXPECT_EQ(nullptr, bramlo_util_get_random_filename(name, nullptr));

  char path[16];
  EXPECT_EQ(0, bramlo_util_base_path(path, sizeof path, "/tmp", "bramlo.log"));
  EXPECT_STREQ("/tmp/bramlo.log", path);  // exactly 15 characters fit
  EXPECT_EQ(-1, bramlo_util_base_path(path, sizeof path, "/tmp/", "bramlo.log"));
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  EXPECT_STREQ("", path);  // refused, never cut
  EXPECT_EQ(-1, bramlo_util_base_path(path, sizeof path, nullptr, "bramlo.log"));
}

TEST(UtilTest, StrerrorCutsAndTerminates) {
  char small[6];
  EXPECT_STREQ("No su", bramlo_util_strerror(ENOENT, small, sizeof small));
  char full[1024];
  EXPECT_STREQ("No such file or directory", bramlo_util_strerror(ENOENT, full, sizeof full));
}

TEST(UtilTest, VerifyFileAndDirectories) {
  temp_dir dir;
  write_file(dir / "f", "x");
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  EXPECT_EQ(1, bramlo_util_verify_file(fd));
  ::close(fd);
  fd = ::open(dir.path().c_str(), O_RDONLY);
  EXPECT_EQ(-2, bramlo_util_verify_file(fd));
  EXPECT_STREQ("ERROR: Is directory!", bramlo_log_get_error());
  ::close(fd);
  EXPECT_EQ(-1, bramlo_util_verify_file(-1));
  EXPECT_STREQ("ERROR: Could not stat file", bramlo_log_get_error());
  EXPECT_EQ(1, bramlo_util_directory_exists(dir.path().c_str()));
  EXPECT_EQ(0, bramlo_util_directory_exists((dir / "f").c_str()));
  EXPECT_EQ(0, bramlo_util_directory_create((dir / "d").c_str()));
  EXPECT_EQ(1, bramlo_util_directory_exists((dir / "d").c_str()));
  EXPECT_EQ(-1, bramlo_util_directory_create(nullptr));
  EXPECT_EQ(-1, bramlo_util_remove(nullptr));
  EXPECT_EQ(-1, bramlo_util_open_for_reading(nullptr));
  EXPECT_EQ(0, bramlo_util_valid_fd(-1));
  EXPECT_EQ(1, bramlo_util_valid_fd(0));
}

// The state letter of a process: 'S' while it sleeps in a blocking call.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// With the program's signal handlers (no SA_RESTART), the open and the read of
// a FIFO are resumed after SIGHUP, a line across the interruption whole, and
// given up after SIGTERM, so that a slow writer never holds back the end of
// the program.
TEST(UtilTest, InterruptedOpenAndReadOfAFifo) {
  temp_dir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bramlo_signals_setup();
    FILE* in = bramlo_util_fopen_for_reading(fifo.c_str());
    if (in == nullptr) ::_exit(2);
    char* line = bramlo_util_read_line(in);
    if (line == nullptr || std::strcmp(line, "first\n") != 0) ::_exit(3);
    line = bramlo_util_read_line(in);
    const bool given_up = line == nullptr && std::strcmp(bramlo_log_get_error(),
                                                         "Got error while reading file, error: "
                                                         "[Interrupted system call]") == 0;
    ::_exit(given_up ? 0 : 4);
  }
  struct reaper_t {  // the child never outlives the test
    pid_t pid;
    int status = -1;
    ~reaper_t() {
      if (status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  auto blocked = [pid] {
    return eventually([pid] { return process_state(pid) == 'S'; }, std::chrono::seconds(2));
  };
  ASSERT_TRUE(blocked());  // in the open, waiting for a writer
  ASSERT_EQ(0, ::kill(pid, SIGHUP));
  ASSERT_TRUE(blocked());
  int writer = -1;  // opens only while the child still waits as a reader
  ASSERT_TRUE(
      eventually([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                 std::chrono::milliseconds(500)));
  ASSERT_TRUE(blocked());  // in the read
  ASSERT_EQ(0, ::kill(pid, SIGHUP));
  ASSERT_TRUE(blocked());
  // A line that comes in two pieces with a signal between them keeps its
  // first piece.
  ASSERT_EQ(3, ::write(writer, "fir", 3));
  ASSERT_TRUE(blocked());
  ASSERT_EQ(0, ::kill(pid, SIGHUP));
  ASSERT_TRUE(blocked());
  ASSERT_EQ(3, ::write(writer, "st\n", 3));
  ASSERT_TRUE(blocked());  // in the second read
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  int status = 0;
  ASSERT_TRUE(
      eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(2)));
  reaper.status = status;
  ::close(writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The program's own files in the base directory: a planted link, FIFO or
// directory is refused and left as it was; a regular file is truncated or
// appended to; a new one gets mode 0644 under the umask.
TEST(UtilTest, OwnFilesAreRegularFilesOnly) {
  temp_dir dir;
  const std::string target = dir / "target";
  write_file(target, "precious");
  ASSERT_EQ(0, ::symlink(target.c_str(), (dir / "link").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0644));
  ASSERT_EQ(0, ::mkdir((dir / "dir").c_str(), 0755));

  const struct {
    const char* name;
    int error;
  } refused[] = {{"link", ELOOP}, {"fifo", ENXIO}, {"dir", EISDIR}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    errno = 0;
    EXPECT_EQ(nullptr, bramlo_util_fopen_for_writing((dir / r.name).c_str()));
    EXPECT_EQ(r.error, errno);
    EXPECT_EQ(nullptr, bramlo_util_fopen_for_appending((dir / r.name).c_str()));
  }
  EXPECT_EQ("precious", read_file(target));

  // A FIFO with a reader opens without blocking and is still refused.
  int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  errno = 0;
  EXPECT_EQ(nullptr, bramlo_util_fopen_for_writing((dir / "fifo").c_str()));
  EXPECT_EQ(EINVAL, errno);
  ::close(reader);

  mode_t old_mask = ::umask(022);
  FILE* out = bramlo_util_fopen_for_writing((dir / "new").c_str());
  ::umask(old_mask);
  ASSERT_NE(nullptr, out);
  std::fputs("first", out);
  std::fclose(out);
  struct stat st;
  ASSERT_EQ(0, ::stat((dir / "new").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  out = bramlo_util_fopen_for_appending((dir / "new").c_str());
  ASSERT_NE(nullptr, out);
  std::fputs("+more", out);
  std::fclose(out);
  EXPECT_EQ("first+more", read_file(dir / "new"));

  out = bramlo_util_fopen_for_writing((dir / "new").c_str());
  ASSERT_NE(nullptr, out);
  std::fputs("2", out);
  std::fclose(out);
  EXPECT_EQ("2", read_file(dir / "new"));
}

// Out of memory in a string copy.  The test program's own strdup stands in
// for the C library's, and fails while fail_copies is set.
bool fail_copies = false;

}  // namespace

extern "C" char* strdup(const char* text) noexcept {
  if (fail_copies) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

namespace {

// The copy of the configuration file's name, the first copy the command
// line asks for: the message, then the shut-down routine (its last line, on
// standard output, is sent to standard error here to be seen), status 1.
TEST(UtilDeathTest, OutOfMemoryInACopyEndsThroughTheShutDownRoutine) {
  temp_dir dir;
  char program[] = "bramlo", option[] = "-c", name[] = "my.conf";
  char* argv[] = {program, option, name};
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        bramlo_setup_install();
        bramlo_setup_set_string(&bramlo_config.base_directory, dir.path().c_str());
        fail_copies = true;
        bramlo_setup_parse_configfile_option(&bramlo_config, argv, 3);
      },
      ::testing::ExitedWithCode(1), "^Out of memory\nBramlo Exiting\\.\\.\\.\n$");
}

}  // namespace

// The cue file: its eight lines, and files planted at its path.

#include "stream/cue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "app/setup.h"
#include "app/util.h"
#include "stream/metadata.h"
#include "support/timing.h"
#include "tests/support/core_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using bramlo_testing::log_capture;
using bramlo_testing::read_file;

// Drives the cue writer through its public calls and compares the file it leaves, byte for byte,
// with literal text or with what snprintf gives. The fixture's tests share one path in a temporary
// directory and the process-wide state behind the calls: artist and title, line number, file name
// and the file held open between updates. A test sets that state first, then calls
// bramlo_cue_update, then reads the file or the log, and mostly ends with bramlo_cue_shutdown,
// which removes the file. The percentage formatter is tested apart, without the fixture, against
// printf over fixed, computed and pseudo-random doubles.
class CueTest : public bramlo_testing::core_fixture {
 protected:
  // Artist and title outlive a test, so they are cleared here; the texts expected further down
  // with two empty last lines would otherwise depend on which test ran before.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(core_fixture::SetUp());
    bramlo_metadata_set(nullptr, nullptr);
  }

  // Initialised during construction, before SetUp runs, so dir_ must already have its value when
  // the base class is constructed.
  const std::string cue_ = dir_ + "/bramlo.cue";
};

// The text as the format "%s\n%u\n%d\n%s\n%f\n%d\n%s\n%s\n" gives it, line breaks
// of the path as blanks.
std::string printf_text(const bramlo_input_t& input, int lineno, const char* artist,
                        const char* title) {
  // Play time and percentage below come from the program's own helpers, so a row checked against
  // this text tests the layout and number formatting, not those two computations.
  std::string path = input.path != nullptr ? input.path : "(null)";
  // One blank per character, so "\r\n" becomes two. Artist and title are not treated here; a row
  // with line breaks in them needs its expected text written out.
  for (char& c : path)
    if (c == '\r' || c == '\n') c = ' ';
  char play_time[32];
  bramlo_util_file_time(input.bitrate, input.filesize, play_time);
  std::string text(8192, '\0');
  // snprintf returns the length of the full text, which must fit the 8192 bytes. The size is
  // printed unsigned but cast to int for the percentage: 3000000000 prints as such and enters the
  // percentage as -1294967296.
  text.resize(static_cast<size_t>(snprintf(
      text.data(), text.size(), "%s\n%u\n%d\n%s\n%f\n%d\n%s\n%s\n", path.c_str(), input.filesize,
      input.bitrate, play_time,
      bramlo_util_percent(static_cast<int>(input.bytes_read), static_cast<int>(input.filesize)),
      lineno, artist != nullptr ? artist : "", title != nullptr ? title : "")));
  return text;
}

// The usual tracks, then extreme numbers and line breaks in the path (which
// would add lines) against what the format prints (expected "").
TEST_F(CueTest, EightLinesDescribeTheTrack) {
  char path[] = "/music/Artist - Song.mp3";
  char standard_input[] = "-";
  char breaks[] = "\r/music/new\nline\r\n.mp3\n";
  const struct {
    const char* what;
    char* path;
    uint32_t filesize;
    uint32_t bytes_read;
    int bitrate;
    int lineno;
    const char* artist;
    const char* title;
    // Literal text, or "" to have printf_text supply it. The play time follows from size and
    // bitrate: 4000000 bytes at 128 kbit/s are 32000000 / 128000 = 250 seconds, hence 0:0:4:10. An
    // unknown size or a bitrate of 0 gives 0:0:0:0.
    std::string expected;
  } cases[] = {
      {"constant bitrate", path, 4000000, 1000000, 128, 3, "A", "T",
       "/music/Artist - Song.mp3\n4000000\n128\n0:0:4:10\n25.000000\n3\nA\nT\n"},
      {"variable bitrate", path, 4000000, 3000000, 0, 1, "A", "T",
       "/music/Artist - Song.mp3\n4000000\n0\n0:0:0:0\n75.000000\n1\nA\nT\n"},
      {"standard input", standard_input, 0, 70000, 128, 2, "A", "T",
       "-\n0\n128\n0:0:0:0\n0.000000\n2\nA\nT\n"},
      {"no artist or title", path, 4000000, 0, 128, 7, nullptr, nullptr,
       "/music/Artist - Song.mp3\n4000000\n128\n0:0:4:10\n0.000000\n7\n\n\n"},
      {"title only", path, 4000000, 0, 128, 7, "", "T",
       "/music/Artist - Song.mp3\n4000000\n128\n0:0:4:10\n0.000000\n7\n\nT\n"},
      {"line breaks", breaks, 4000000, 1000000, 128, 3, "A\r\n", "T",
       " /music/new line  .mp3 \n4000000\n128\n0:0:4:10\n25.000000\n3\nA  \nT\n"},
      {"no path", nullptr, 100, 1, 128, 1, "A", "T", ""},
      {"largest values", path, UINT32_MAX, UINT32_MAX, INT_MAX, INT_MAX, "A", "T", ""},
      {"size above INT_MAX", path, 3000000000u, 1000, 320, 2, "A", "T", ""},
      {"read above INT_MAX", path, 1, 2200000000u, 128, 2, "A", "T", ""},
      {"read past the size", path, 3, 7, 128, 2, "A", "T", ""},
      {"smallest values", path, 1, 0, INT_MIN, INT_MIN, "A", "T", ""},
      {"negative bitrate", path, 1234567, 1, -1, -1, "A", "T", ""},
      {"a tie rounds to even", path, 512, 1, 128, 0, "A", "T", ""},
      {"a tie rounds up to even", path, 512, 3, 128, 0, "A", "T", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bramlo_input_t input = {};
    input.path = c.path;
    input.filesize = c.filesize;
    input.bytes_read = c.bytes_read;
    input.bitrate = c.bitrate;
    // The line number, artist and title do not travel in the input; they must be set before the
    // update that is to print them.
    bramlo_cue_set_lineno(c.lineno);
    bramlo_metadata_set(c.artist, c.title);
    bramlo_cue_update(&input);
    const std::string text = read_file(cue_);
    EXPECT_EQ(c.expected.empty() ? printf_text(input, c.lineno, c.artist, c.title) : c.expected,
              text);
    // Catches a line break that got through from a path or an artist, even where the expected text
    // is computed.
    EXPECT_EQ(8, std::count(text.begin(), text.end(), '\n'));
    struct stat st;
    ASSERT_EQ(0, stat(cue_.c_str(), &st));
    // The mask holds the execute bits and the write bits of group and others. 0644 and a stricter
    // 0600 pass, while 0664 leaves 020 and fails.
    EXPECT_EQ(0u, st.st_mode & 0133) << "no more than mode 0644";
  }
  bramlo_cue_shutdown();
  EXPECT_FALSE(std::filesystem::exists(cue_));
}

// The progress line against printf's "%f": exact ties between two millionths
// (k / 128, k / 512) go to the even one, values next to them and to the
// carries (x.9999995) round to nearest, negative zero and negative values keep
// their sign, and the largest values leave the integer path.
TEST(CuePercent, PrintsWhatPrintfPrints) {
  // 1.0 / 128 is 0.0078125, halfway between 0.007812 and 0.007813, and prints as 0.007812; 3.0 /
  // 128 is 0.0234375 and goes up to 0.023438. The two values over 512 are the percentages of the
  // tie rows in the table above: 0.1953125 gives 0.195312, 0.5859375 gives 0.585938.
  std::vector<double> values = {0.0,
                                -0.0,
                                25.0,
                                100.0,
                                1.0 / 128,
                                3.0 / 128,
                                1.0 / 512 * 100,
                                3.0 / 512 * 100,
                                5e-7,
                                4.9999999999e-7,
                                -5e-7,
                                -1e-9,
                                0.9999995,
                                9.9999995,
                                99.9999995,
                                99.99999949999999,
                                999999.9999995,
                                100.0 / 3,
                                200.0 / 3,
                                -100.0 / 3,
                                2147483647.0 * 100,
                                -2147483648.0 * 100,
                                4294967295.0,
                                9999999999999.999,
                                1e13,
                                -1e13,
                                1e300,
                                DBL_MAX,
                                -DBL_MAX,
                                DBL_MIN,
                                DBL_TRUE_MIN,
                                -DBL_TRUE_MIN,
                                1e-300,
                                HUGE_VAL,
                                -HUGE_VAL,
                                NAN};
  // Every tie k / 2^n with n up to 20 between 0 and 2, and its neighbours.
  for (int n = 1; n <= 20; n++) {
    // The bound 2 << n keeps k / 2^n below 2. The step is 1 up to k = 63, 2 from 64 and 3 from
    // 128, so large n costs hundreds of values instead of two million. A fraction is exactly
    // halfway between two millionths when it reduces to an odd number over 128.
    for (int k = 1; k < 2 << n; k += 1 + (k >> 6)) {
      // Scaling by a power of two is exact, so the value is not already rounded before it is
      // formatted.
      const double tie = std::ldexp(k, -n);
      values.insert(values.end(), {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 3.0)});
    }
  }
  // The values bramlo_util_percent gives over sizes and counts of every range.
  const int wholes[] = {1,       3,         7,       128, 512, 1000,     4096,   417817,
                        4000000, 134217728, INT_MAX, -1,  -3,  -4000000, INT_MIN};
  // A fixed seed gives the same sequence on each run, so a failing value comes up again.
  uint64_t seed = 12345;
  // Unsigned arithmetic wraps modulo 2^64 by definition. The shift keeps the upper 31 bits,
  // because the low bits of such a generator repeat after short periods.
  const auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return seed >> 33;
  };
  for (const int whole : wholes) {
    for (int i = 0; i < 2000; i++) {
      // Counts 0 to 999 first, then random ones below 2^31. The part is thus never negative;
      // negative percentages come from the negative wholes.
      const int part = i < 1000 ? i : static_cast<int>(static_cast<uint32_t>(next()));
      values.push_back(bramlo_util_percent(part, whole));
    }
  }
  // Doubles of random bits over the whole range of magnitudes.
  for (int i = 0; i < 100000; i++) {
    // Two 31-bit draws fill bits 33 to 63 and 0 to 30, so sign and exponent vary freely and
    // infinities and NaNs are possible.
    const uint64_t bits = next() << 33 ^ next();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  // The size must hold -DBL_MAX: a sign, 309 digits, the point and six decimals make 317
  // characters, plus the terminator.
  char got[BRAMLO_CUE_PERCENT_SIZE];
  char want[BRAMLO_CUE_PERCENT_SIZE];
  int wrong = 0;
  for (const double value : values) {
    const int length = snprintf(want, sizeof want, "%f", value);
    const size_t n = bramlo_cue_format_percent(value, got);
    // Comparing text tells -0.000000 from 0.000000 and lets NAN match itself, which comparing
    // doubles would not. The returned length excludes the terminator.
    if (n != static_cast<size_t>(length) || std::strcmp(got, want) != 0) {
      ADD_FAILURE() << "value " << std::hexfloat << value << ": \"" << got << "\", printf \""
                    << want << "\"";
      // Ten reports are enough; a broken formatter would otherwise print one for nearly every
      // value.
      if (++wrong == 10) break;
    }
  }
}

TEST_F(CueTest, PathComesFromTheBaseDirectoryOrTheOverride) {
  EXPECT_EQ(cue_, bramlo_cue_get_filename());
  const std::string other = dir_ + "/other.cue";
  bramlo_cue_set_filename(other.c_str());
  EXPECT_EQ(other, bramlo_cue_get_filename());
  bramlo_input_t input = {};
  char path[] = "x";
  input.path = path;
  bramlo_cue_update(&input);
  EXPECT_EQ("x\n0\n0\n0:0:0:0\n0.000000\n0\n\n\n", read_file(other));
  EXPECT_FALSE(std::filesystem::exists(cue_));
  bramlo_cue_shutdown();
  EXPECT_FALSE(std::filesystem::exists(other));
}

// What is planted at the cue path is neither followed nor waited on: the
// update is refused and logged, and streaming goes on.
TEST_F(CueTest, PlantedFilesAreRefused) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  const struct {
    const char* what;
    bool (*plant)(const std::string& cue, const std::string& victim);
  } cases[] = {
      {"symbolic link",
       [](const std::string& cue, const std::string& victim) {
         // Opening this path for writing in the ordinary way would follow the link and alter the
         // victim.
         return symlink(victim.c_str(), cue.c_str()) == 0;
       }},
      {"FIFO",
       [](const std::string& cue, const std::string&) { return mkfifo(cue.c_str(), 0600) == 0; }},
      {"directory",
       [](const std::string& cue, const std::string&) { return mkdir(cue.c_str(), 0700) == 0; }},
  };
  char path[] = "a.mp3";
  bramlo_input_t input = {};
  input.path = path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant(cue_, victim));
    // Taken before the update, so that the comparison demands exactly one new line in the log.
    const std::string before = read_file(dir_ + "/bramlo.log");
    bramlo_cue_update(&input);
    EXPECT_EQ(before + "Could not open cuefile [" + cue_ + "] for writing, cuefile not updated!\n",
              read_file(dir_ + "/bramlo.log"));
    EXPECT_EQ("keep", read_file(victim));
    // Removes the link itself and not its target, and also an empty directory, so one call clears
    // the path for each row.
    std::filesystem::remove(cue_);
  }
}

// Between rewrites the file stays open and is written in place; once the path
// no longer names it, a rewrite after the next look at the path (a second
// later, or after SIGHUP) goes to what the path names now, under the same
// checks as a first open.
TEST_F(CueTest, FileRemovedOrReplacedWhileStreaming) {
  char path[] = "/music/a.mp3";
  bramlo_input_t input = {};
  input.path = path;
  input.filesize = 4000000;
  input.bitrate = 128;
  const std::string expected = "/music/a.mp3\n4000000\n128\n0:0:4:10\n0.000000\n0\n\n\n";
  const auto inode = [this] {
    struct stat st;
    return stat(cue_.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // Calls the handler directly instead of raising the signal; the check then carries out what the
  // handler noted. The reset comes last, once that work is done.
  const auto hup = [] {  // with the program's own record, as start-up installs it
    bramlo_setup_install();
    bramlo_signals_hup(SIGHUP);
    bramlo_signals_check();
    bramlo_lifecycle_reset_for_tests();
  };
  // Read before the first open, so the time measured from it is never shorter than the file's real
  // age.
  const int64_t opened = timing_monotonic_ms();
  bramlo_cue_update(&input);
  const ino_t first = inode();
  bramlo_cue_update(&input);
  EXPECT_EQ(first, inode()) << "rewritten in place";
  EXPECT_EQ(expected, read_file(cue_));

  ASSERT_TRUE(std::filesystem::remove(cue_));
  // Writes to the file that is still open but no longer has a name, so nothing appears at the
  // path.
  bramlo_cue_update(&input);
  // On a slow machine the second may already have passed and the path been looked at again, so the
  // check is made only while less than 900 ms have gone by.
  if (timing_monotonic_ms() - opened < 900) {
    EXPECT_FALSE(std::filesystem::exists(cue_)) << "the path is not looked up at every rewrite";
  }
  hup();
  bramlo_cue_update(&input);
  EXPECT_EQ(expected, read_file(cue_)) << "removed: written anew after SIGHUP";

  const std::string other = dir_ + "/other";
  // Longer than the cue text, so a rewrite that failed to cut the file would leave its tail
  // visible.
  std::ofstream(other) << "a longer text that the rewrite must not leave behind, whole or in part";
  std::filesystem::rename(other, cue_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bramlo_cue_update(&input);
  EXPECT_EQ(expected, read_file(cue_)) << "replaced: the new file is rewritten a second later";

  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_TRUE(std::filesystem::remove(cue_));
  // The path was good at the first open and is a link now, so the checks must be repeated when the
  // file is opened again.
  ASSERT_EQ(0, symlink(victim.c_str(), cue_.c_str()));
  const std::string before = read_file(dir_ + "/bramlo.log");
  hup();
  bramlo_cue_update(&input);
  EXPECT_EQ(before + "Could not open cuefile [" + cue_ + "] for writing, cuefile not updated!\n",
            read_file(dir_ + "/bramlo.log"));
  EXPECT_EQ("keep", read_file(victim));

  ASSERT_TRUE(std::filesystem::remove(cue_));
  bramlo_cue_update(&input);
  bramlo_cue_shutdown();
  EXPECT_FALSE(std::filesystem::exists(cue_));
  bramlo_cue_update(&input);
  EXPECT_EQ(expected, read_file(cue_)) << "written again after a shut-down";
  bramlo_cue_shutdown();
}

TEST_F(CueTest, BaseDirectoryTooLongIsRefused) {
  // Always 1021 characters, however long the temporary directory's name is, provided that is at
  // most 1020; "/bramlo.cue" brings the path to 1032.
  const std::string base = dir_ + "/" + std::string(1020 - dir_.size(), 'd');
  bramlo_log_close_logfile();
  bramlo_setup_set_string(&bramlo_config.base_directory, base.c_str());
  EXPECT_EQ(nullptr, bramlo_cue_get_filename());
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  bramlo_util_free(bramlo_config.base_directory);
  // Cleared after the free, so that the next call sees no base directory rather than a freed
  // string.
  bramlo_config.base_directory = nullptr;
  EXPECT_EQ(nullptr, bramlo_cue_get_filename());
  bramlo_cue_shutdown();  // nothing to remove, and no crash

  bramlo_config.background = 0;
  log_capture log(false);  // the verbose flag as it is
  bramlo_input_t input = {};
  bramlo_cue_update(&input);
  EXPECT_EQ("Could not open cuefile [(null)] for writing, cuefile not updated!\n", log.end());
}

}  // namespace

// The cue file: its eight lines, and files planted at its path.

#include "stream/cue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/config.h"
#include "app/log.h"
#include "app/util.h"
#include "stream/metadata.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bramlo_cue_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    cue_ = dir_ + "/bramlo.cue";
    bramlo_config.background = 1;
    bramlo_setup_set_string(&bramlo_config.base_directory, dir_.c_str());
    ASSERT_EQ(1, bramlo_log_open_logfile());
    bramlo_cue_set_filename(nullptr);
    bramlo_cue_set_lineno(0);
    bramlo_metadata_set(nullptr, nullptr);
  }

  void TearDown() override {
    bramlo_log_close_logfile();
    bramlo_util_free(bramlo_config.base_directory);
    bramlo_config.base_directory = nullptr;
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string cue_;
};

TEST_F(CueTest, EightLinesDescribeTheTrack) {
  char path[] = "/music/Artist - Song.mp3";
  char standard_input[] = "-";
  const struct {
    const char* what;
    char* path;
    uint32_t filesize;
    uint32_t bytes_read;
    int bitrate;
    int lineno;
    const char* artist;
    const char* title;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bramlo_input_t input = {};
    input.path = c.path;
    input.filesize = c.filesize;
    input.bytes_read = c.bytes_read;
    input.bitrate = c.bitrate;
    bramlo_cue_set_lineno(c.lineno);
    bramlo_metadata_set(c.artist, c.title);
    bramlo_cue_update(&input);
    EXPECT_EQ(c.expected, read_file(cue_));
    struct stat st;
    ASSERT_EQ(0, stat(cue_.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0133) << "no more than mode 0644";
  }
  bramlo_cue_shutdown();
  EXPECT_FALSE(std::filesystem::exists(cue_));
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
    const std::string before = read_file(dir_ + "/bramlo.log");
    bramlo_cue_update(&input);
    EXPECT_EQ(before + "Could not open cuefile [" + cue_ + "] for writing, cuefile not updated!\n",
              read_file(dir_ + "/bramlo.log"));
    EXPECT_EQ("keep", read_file(victim));
    std::filesystem::remove(cue_);
  }
}

// Between rewrites the file stays open and is written in place; when the
// path no longer names it, the next rewrite goes to what the path names now,
// under the same checks as a first open.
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
  bramlo_cue_update(&input);
  const ino_t first = inode();
  bramlo_cue_update(&input);
  EXPECT_EQ(first, inode()) << "rewritten in place";
  EXPECT_EQ(expected, read_file(cue_));

  ASSERT_TRUE(std::filesystem::remove(cue_));
  bramlo_cue_update(&input);
  EXPECT_EQ(expected, read_file(cue_)) << "removed: written anew";

  const std::string other = dir_ + "/other";
  std::ofstream(other) << "a longer text that the rewrite must not leave behind, whole or in part";
  std::filesystem::rename(other, cue_);
  bramlo_cue_update(&input);
  EXPECT_EQ(expected, read_file(cue_)) << "replaced: the new file is rewritten";

  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_TRUE(std::filesystem::remove(cue_));
  ASSERT_EQ(0, symlink(victim.c_str(), cue_.c_str()));
  const std::string before = read_file(dir_ + "/bramlo.log");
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
  const std::string base = dir_ + "/" + std::string(1020 - dir_.size(), 'd');
  bramlo_log_close_logfile();
  bramlo_setup_set_string(&bramlo_config.base_directory, base.c_str());
  EXPECT_EQ(nullptr, bramlo_cue_get_filename());
  EXPECT_STREQ("Base directory is invalid", bramlo_log_get_error());
  bramlo_util_free(bramlo_config.base_directory);
  bramlo_config.base_directory = nullptr;
  EXPECT_EQ(nullptr, bramlo_cue_get_filename());
  bramlo_cue_shutdown();  // nothing to remove, and no crash

  bramlo_config.background = 0;
  testing::internal::CaptureStdout();
  bramlo_input_t input = {};
  bramlo_cue_update(&input);
  EXPECT_EQ("Could not open cuefile [(null)] for writing, cuefile not updated!\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace

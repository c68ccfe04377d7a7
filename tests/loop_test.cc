// Input opening and recognition, standard input, and a skip caught before a track ends.
#include "stream/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "stream/send.h"
#include "tests/fixtures/mp3_fixture.h"
#include "tests/fixtures/vorbis_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

using bytes_t = std::vector<unsigned char>;

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// Opens path as the main loop does; the input is closed again on success.
struct opened {
  explicit opened(const std::string& path) : name(path) {
    input.path = &name[0];
    result = bramlo_stream_open_source(&input);
    error = bramlo_log_get_error();
  }
  ~opened() {
    if (result == 0) input.close(&input);
  }
  std::string name;
  bramlo_input_t input = {};
  int result;
  std::string error;
};

// Inputs that the opener refuses, with the error text, and two it accepts.
struct sample_input {
  const char* name;
  bytes_t bytes;
  int result;
  const char* error;
};
std::vector<sample_input> sample_inputs() {
  const std::string text(5000, 'x');
  bytes_t ogg_garbage(text.begin(), text.end());
  std::copy_n("OggS", 4, ogg_garbage.begin());
  return {
      {"empty", {}, -1, "Error reading header: End of file"},
      // Text is searched for a frame header to its end.
      {"text", bytes_t(text.begin(), text.end()), -1, "Couldn't find synch"},
      // Neither reader takes these, and neither says why.
      {"three bytes", bytes_t(text.begin(), text.begin() + 3), -1, "Unknown input format"},
      {"Ogg page of no Vorbis", ogg_garbage, -1, "Unknown input format"},
      {"MP3", bramlo_fixture_mp3({}), 0, ""},
      {"Ogg Vorbis", vorbis_fixture_simple(44100, 1), 0, ""},
  };
}

TEST(OpenSource, RefusedInputsLeaveNoDescriptorOpen) {
  bramlo_testing::temp_dir dir;
  for (const auto& c : sample_inputs()) {
    if (c.result == 0) continue;
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.bytes);
    const int before = open_descriptors();
    opened o(path);
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ(c.error, o.error);
    EXPECT_EQ(before, open_descriptors());
  }
  opened missing(dir.path() + "/missing.mp3");
  EXPECT_EQ(-1, missing.result);
  EXPECT_EQ("Error opening: No such file or directory", missing.error);
}

TEST(OpenSource, RecognisesMp3AndVorbisOfAnyLength) {
  bramlo_testing::temp_dir dir;
  bramlo_fixture_mp3_options tiny;
  tiny.seconds = 0.05;  // well under the 4096 bytes of the first read
  const bytes_t small = bramlo_fixture_mp3(tiny);
  ASSERT_LT(small.size(), 4096u);
  const bytes_t normal = bramlo_fixture_mp3({});
  const bytes_t ogg = vorbis_fixture_simple(44100, 1);
  const struct {
    const char* name;
    const bytes_t& bytes;
    int type;
    int channels;
  } cases[] = {
      {"--", small, BRAMLO_INPUT_MP3, 2},  // an ordinary file name
      {"a.mp3", normal, BRAMLO_INPUT_MP3, 2},
      {"b.ogg", ogg, BRAMLO_INPUT_VORBIS, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened o(dir.write(c.name, c.bytes));
    ASSERT_EQ(0, o.result) << o.error;
    EXPECT_EQ(c.type, o.input.type);
    EXPECT_EQ(c.channels, o.input.channels);
    EXPECT_EQ(0u, o.input.bytes_read);
    EXPECT_GT(o.input.filesize, 0u);
    EXPECT_LE(o.input.filesize, c.bytes.size());
  }
}

TEST(OpenSource, MinusReadsStandardInputFromAPipe) {
  const bytes_t mp3 = bramlo_fixture_mp3({});
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(static_cast<ssize_t>(mp3.size()), write(fds[1], mp3.data(), mp3.size()));
  close(fds[1]);
  const int saved = dup(0);
  ASSERT_EQ(0, dup2(fds[0], 0));
  close(fds[0]);
  {
    opened o("-");
    ASSERT_EQ(0, o.result) << o.error;
    EXPECT_EQ(0, o.input.fd);
    EXPECT_EQ(0u, o.input.filesize);  // a pipe has no size
    EXPECT_EQ(BRAMLO_INPUT_MP3, o.input.type);
    // The bytes of the first read are not lost: the whole input comes back.
    std::vector<unsigned char> chunk(4096);
    size_t total = 0;
    for (int n; (n = o.input.read(&o.input, chunk.data(), 4096)) > 0;) total += n;
    EXPECT_EQ(mp3.size(), total);
  }
  dup2(saved, 0);
  close(saved);
}

// Descriptor 0 on "/dev/null".
bool stdin_on_dev_null() {
  struct stat in, null;
  return fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
         in.st_rdev == null.st_rdev;
}

// Standard input is never left free when an input on it is closed, whether a
// reader took it or the opener refused it: the next open gets another number
// and a later "-" reads end of file.
TEST(OpenSource, ClosingStandardInputLeavesItOnDevNull) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  for (const auto& c : sample_inputs()) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fds[1], c.bytes.data(), c.bytes.size()));
    close(fds[1]);
    ASSERT_EQ(0, dup2(fds[0], 0));
    close(fds[0]);
    {
      opened o("-");
      EXPECT_EQ(c.result, o.result) << o.error;
    }
    EXPECT_TRUE(stdin_on_dev_null());
    const int next = open("/dev/null", O_RDONLY);
    EXPECT_GT(next, 0);
    close(next);
    opened again("-");
    EXPECT_EQ(-1, again.result);
    EXPECT_EQ("Error reading header: End of file", again.error);
  }
  dup2(saved, 0);
  close(saved);
}

int no_data(bramlo_input_t*, unsigned char*, int) { return 0; }

// A skip asked before a track starts is not that track's: the track plays
// until its input ends, and the request is gone.
TEST(SendFile, ASkipAskedBeforeTheTrackStartsIsClearedThere) {
  bramlo_config_t config = {};  // no stream, nothing re-encoded
  bramlo_input_t input = {};
  char path[] = "track.mp3";
  input.path = path;
  input.read = no_data;
  bramlo_stream_next();
  bramlo_testing::log_capture capture;
  EXPECT_EQ(0, bramlo_stream_send_file(&config, &input));
  EXPECT_EQ(0, bramlo_stream_finish_requested());
  const std::string log = capture.end();
  EXPECT_EQ(1u, bramlo_testing::count_of(log, "DEBUG: Done sending\n")) << log;
  EXPECT_EQ(1u, bramlo_testing::count_of(log, "Playing track.mp3\n")) << log;
}

}  // namespace

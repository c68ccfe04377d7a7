#include "stream/loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/log.h"
#include "fixtures/mp3_fixture.h"
#include "fixtures/vorbis_fixture.h"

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

TEST(OpenSource, RefusedInputsLeaveNoDescriptorOpen) {
  bramlo_fixture_dir dir;
  const std::string text(5000, 'x');
  bytes_t ogg_garbage(text.begin(), text.end());
  std::copy_n("OggS", 4, ogg_garbage.begin());
  const struct {
    const char* name;
    bytes_t bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "Error reading header: End of file"},
      // Text is searched for a frame header to its end.
      {"text", bytes_t(text.begin(), text.end()), "Couldn't find synch"},
      // Neither reader takes these, and neither says why.
      {"three bytes", bytes_t(text.begin(), text.begin() + 3), "Unknown input format"},
      {"Ogg page of no Vorbis", ogg_garbage, "Unknown input format"},
  };
  for (const auto& c : cases) {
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
  bramlo_fixture_dir dir;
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

TEST(StreamNext, SetsTheEndOfTrackRequest) {
  bramlo_stream_clear_finish();
  EXPECT_EQ(0, bramlo_stream_finish_requested());
  bramlo_stream_next();
  EXPECT_EQ(1, bramlo_stream_finish_requested());
  bramlo_stream_clear_finish();
}

}  // namespace

// The Ogg Vorbis reader: channels, buffers, chains, comments, holes, bitrates and stops.
#include "stream/vorbis.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lame/lame.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <vorbis/codec.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "client/skrel.h"
#include "stream/loop.h"
#include "stream/metadata.h"
#include "stream/reencode.h"
#include "stream/update.h"
#include "tests/fixtures/vorbis_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tools/standin/standin.h"

namespace {

int16_t pcm_left[kBramloPcmSamples];
int16_t pcm_right[kBramloPcmSamples];

// Where the input comes from: a file (seekable) or a pipe (not seekable).
enum source_kind { kFile, kPipe };

class VorbisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    bramlo_metadata_set(nullptr, nullptr);
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    if (input_.data != nullptr) input_.close(&input_);
    // Update threads started by a new link must be done before the process ends.
    for (int i = 0; i < 500 && bramlo_metadata_update_running() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A descriptor reading bytes from a file or through a pipe.
  int source(const std::vector<unsigned char>& bytes, source_kind kind) {
    if (kind == kFile) {
      return open(dir_.write("input.ogg", bytes).c_str(), O_RDONLY);
    }
    int fds[2];
    if (pipe(fds) != 0) return -1;
    writer_ = std::thread([fd = fds[1], bytes] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
    return fds[0];
  }

  // Opens the way the input opener does: one read of at most 4096 bytes, which
  // the reader takes as its first data.
  int open_input(int fd) {
    input_ = bramlo_input_t{};
    input_.fd = fd;
    input_.channels = 2;
    unsigned char head[4096];
    ssize_t n = read(fd, head, sizeof head);
    if (n <= 0) return -99;
    return bramlo_vorbis_open(&input_, head, static_cast<int>(n));
  }

  int open_bytes(const std::vector<unsigned char>& bytes, source_kind kind = kFile) {
    int fd = source(bytes, kind);
    if (fd < 0) return -99;
    return open_input(fd);
  }

  // Decodes to the end; false on a decoding error.
  bool decode_all(std::vector<int16_t>* left, std::vector<int16_t>* right) {
    for (;;) {
      int n = input_.readpcm(&input_, kBramloPcmBytes, pcm_left, pcm_right);
      if (n < 0) return false;
      if (n == 0) return true;
      left->insert(left->end(), pcm_left, pcm_left + n);
      right->insert(right->end(), pcm_right, pcm_right + n);
    }
  }

  bramlo_testing::temp_dir dir_;
  std::thread writer_;
  bramlo_input_t input_{};
};

double rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

std::string artist_now() {
  char artist[256] = "";
  char title[256] = "";
  bramlo_metadata_get(artist, sizeof artist, title, sizeof title);
  return artist;
}

std::string title_now() {
  char artist[256] = "";
  char title[256] = "";
  bramlo_metadata_get(artist, sizeof artist, title, sizeof title);
  return title;
}

// Mono goes to both buffers; of more channels only the first two are used.
TEST_F(VorbisTest, DecodesMonoStereoAndSixChannels) {
  const struct {
    const char* name;
    int rate;
    int channels;
    std::vector<double> amplitudes;
    source_kind kind;
  } cases[] = {
      {"mono file", 22050, 1, {0.5}, kFile},
      {"mono pipe", 22050, 1, {0.5}, kPipe},
      {"stereo file", 44100, 2, {0.5, 0.1}, kFile},
      {"stereo pipe", 48000, 2, {0.5, 0.1}, kPipe},
      {"six channels", 44100, 6, {0.5, 0.0, 0.9, 0.9, 0.9, 0.9}, kFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorbis_fixture_link_t link;
    link.rate = c.rate;
    link.channels = c.channels;
    link.amplitudes = c.amplitudes;
    std::vector<unsigned char> bytes = vorbis_fixture_encode({link});
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(0, open_bytes(bytes, c.kind));
    EXPECT_EQ(BRAMLO_INPUT_VORBIS, input_.type);
    EXPECT_EQ(nullptr, input_.read);
    EXPECT_EQ(c.rate, input_.samplerate);
    EXPECT_EQ(c.channels, input_.channels);
    EXPECT_GT(input_.bitrate, 0);

    std::vector<int16_t> left, right;
    ASSERT_TRUE(decode_all(&left, &right));
    EXPECT_EQ(static_cast<size_t>(c.rate / 2), left.size());  // half a second, exactly
    if (c.kind == kFile) {
      EXPECT_EQ(bytes.size(), input_.bytes_read);
    }
    double l = rms(left), r = rms(right);
    EXPECT_NEAR(0.5 * 32767 / std::sqrt(2.0), l, 0.1 * 32767);
    if (c.channels == 1) {
      EXPECT_EQ(left, right);
    } else if (c.channels == 2) {
      EXPECT_NEAR(l / 5, r, 0.02 * 32767);
    } else {
      EXPECT_LT(r, 0.01 * 32767);  // the silent second channel, not the loud others
    }
    input_.close(&input_);
    if (writer_.joinable()) writer_.join();
  }
}

// One call hands out at most what fits the given size; the rest comes next.
TEST_F(VorbisTest, SmallBufferGetsTheRestOnTheNextCall) {
  ASSERT_EQ(0, open_bytes(vorbis_fixture_simple(44100, 2)));
  size_t total = 0;
  int n;
  while ((n = input_.readpcm(&input_, 200, pcm_left, pcm_right)) > 0) {
    EXPECT_LE(n, 100);
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(0, n);
  EXPECT_EQ(22050u, total);
}

// A new link updates rate, channels, bitrate and metadata, rebuilds the
// encoders for the new rate and starts a metadata update.
TEST_F(VorbisTest, ChainedFileWithTwoRates) {
  standin_ptr server(standin_start(nullptr));
  ASSERT_TRUE(server);
  bramlo_stream_t* stream = bramlo_setup_new_stream();
  ASSERT_NE(nullptr, stream);
  stream->reencode = 1;
  stream->handle = skrel_new();
  skrel_set_host(stream->handle, "127.0.0.1");
  skrel_set_port(stream->handle, static_cast<unsigned short>(standin_port(server.get())));
  skrel_set_mount(stream->handle, "/chain");
  bramlo_metadata_set_connected(stream, 1);  // updates go to connected streams only
  bramlo_config.streams = stream;

  vorbis_fixture_link_t first, second;
  first.rate = 44100;
  first.channels = 2;
  first.comments = {"ARTIST=First", "TITLE=One"};
  second.rate = 22050;
  second.channels = 1;
  second.seconds = 0.3;
  second.comments = {"artist=Second", "title=Two"};
  std::vector<unsigned char> bytes = vorbis_fixture_encode({first, second});
  ASSERT_FALSE(bytes.empty());

  for (source_kind kind : {kFile, kPipe}) {
    SCOPED_TRACE(kind == kFile ? "file" : "pipe");
    ASSERT_EQ(0, open_bytes(bytes, kind));
    EXPECT_EQ(44100, input_.samplerate);
    EXPECT_EQ("First", artist_now());
    int first_bitrate = input_.bitrate;
    size_t frames[2] = {0, 0};
    int n;
    while ((n = input_.readpcm(&input_, kBramloPcmBytes, pcm_left, pcm_right)) > 0) {
      frames[input_.samplerate == 44100 ? 0 : 1] += static_cast<size_t>(n);
      if (input_.samplerate != 44100) {
        EXPECT_EQ(22050, input_.samplerate);
        EXPECT_EQ(1, input_.channels);
        EXPECT_EQ("Second", artist_now());
        EXPECT_EQ("Two", title_now());
        ASSERT_NE(nullptr, stream->encoder);
        EXPECT_EQ(22050, lame_get_in_samplerate(stream->encoder));
      }
    }
    EXPECT_EQ(0, n);
    EXPECT_EQ(22050u, frames[0]);
    EXPECT_EQ(6615u, frames[1]);
    EXPECT_NE(first_bitrate, input_.bitrate);
    input_.close(&input_);
    if (writer_.joinable()) writer_.join();
    // The new link's update, and no other.
    size_t updates = kind == kFile ? 1 : 2;
    ASSERT_TRUE(standin_wait_heads(server.get(), "GET ", updates, 5000));
    auto requests = standin_find(server.get(), "GET ");
    ASSERT_EQ(updates, requests.size());
    EXPECT_EQ(0u, requests.back().head.find(
                      "GET /admin/metadata?mode=updinfo&mount=/chain&song=Second%20%2d%20Two "));
  }
  while (bramlo_metadata_update_running() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bramlo_reencode_shutdown();
  bramlo_setup_free_config(&bramlo_config);
}

// Keys are matched as a whole: "artist" or "title", any letter case, then '='.
TEST(VorbisCommentTest, KeyMatchesAsAWhole) {
  const struct {
    const char* comment;
    const char* key;
    const char* value;  // nullptr: no match
  } cases[] = {
      {"ARTIST=A", "artist", "A"},         {"Artist=", "artist", ""},
      {"ARTISTSORT=X", "artist", nullptr}, {"artist", "artist", nullptr},
      {"title=T=U", "title", "T=U"},       {"TITLE =T", "title", nullptr},
      {"tit=T", "title", nullptr},         {"", "title", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const char* value = bramlo_vorbis_comment_value(c.comment, c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, value);
    } else {
      ASSERT_NE(nullptr, value);
      EXPECT_STREQ(c.value, value);
    }
  }
}

TEST(DecodeError, NamesTheDecoderCode) {
  EXPECT_STREQ("Invalid stream section, or the requested link is corrupt",
               bramlo_vorbis_decode_error(OV_EBADLINK));
  EXPECT_STREQ("Interruption in the data", bramlo_vorbis_decode_error(OV_HOLE));
  EXPECT_STREQ("Unknown decoder error", bramlo_vorbis_decode_error(-999));
}

TEST_F(VorbisTest, CommentsSetArtistAndTitle) {
  const struct {
    std::vector<std::string> comments;
    const char* artist;  // "" = unset
    const char* title;
    const char* line;  // a debug line expected whole, or nullptr
  } cases[] = {
      {{"ARTISTSORT=X", "ARTIST=A", "title=T"}, "A", "T", "Vorbis comment found: ARTISTSORT=X\n"},
      {{"TITLE=first", "Title=second"}, "", "second", nullptr},
      {{"ARTIST=line\r\nbreak"}, "line  break", "", "Vorbis comment found: ARTIST=line  break\n"},
      {{"ALBUM=Z", "LYRICS=one\ntwo"}, "", "", "Vorbis comment found: LYRICS=one two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artist);
    bramlo_metadata_set("stale artist", "stale title");
    bramlo_testing::log_capture capture;
    int result = open_bytes(vorbis_fixture_simple(44100, 2, c.comments));
    const std::string log = capture.end();
    ASSERT_EQ(0, result);
    EXPECT_EQ(c.artist, artist_now());
    EXPECT_EQ(c.title, title_now());
    if (c.line != nullptr) {
      EXPECT_NE(std::string::npos, log.find(std::string("DEBUG: ") + c.line)) << log;
    }
    input_.close(&input_);
  }
}

// Whatever is not Ogg Vorbis is refused, a bad header fails with its text,
// and either way the descriptor is closed once.
TEST_F(VorbisTest, RefusedInputsCloseTheDescriptor) {
  auto patched = [](size_t offset, unsigned char value) {
    vorbis_fixture_link_t link;
    link.ident_patches = {{offset, value}};
    return vorbis_fixture_encode({link});
  };
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    int result;
    const char* error;  // nullptr: the previous text stays
  } cases[] = {
      {"garbage", std::vector<unsigned char>(6000, 0x5a), 1, nullptr},
      {"no channels", patched(11, 0), -1, "Invalid vorbis header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = source(c.bytes, kFile);
    ASSERT_GE(fd, 0);
    bramlo_log_error("previous text");
    EXPECT_EQ(c.result, open_input(fd));
    EXPECT_EQ(-1, input_.fd);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed
    EXPECT_STREQ(c.error != nullptr ? c.error : "previous text", bramlo_log_get_error());
  }
}

TEST_F(VorbisTest, HoleIsSkipped) {
  vorbis_fixture_link_t link;
  link.seconds = 1.5;
  std::vector<unsigned char> whole = vorbis_fixture_encode({link});
  int pages = vorbis_fixture_pages(whole);
  ASSERT_GT(pages, 5);
  std::vector<unsigned char> holed = vorbis_fixture_drop_page(whole, pages / 2);
  bramlo_log_error("%s", "");
  ASSERT_EQ(0, open_bytes(holed, kPipe));
  std::vector<int16_t> left, right;
  ASSERT_TRUE(decode_all(&left, &right));
  EXPECT_STREQ("Skipping bad vorbis data", bramlo_log_get_error());
  EXPECT_GT(left.size(), 44100u / 2);
  EXPECT_LT(left.size(), 66150u);
}

TEST_F(VorbisTest, ZeroNominalBitrateTakesTheAverage) {
  vorbis_fixture_link_t link;
  link.header_nominal = 0;
  ASSERT_EQ(0, open_bytes(vorbis_fixture_encode({link})));
  EXPECT_GT(input_.bitrate, 16);
  EXPECT_LT(input_.bitrate, 400);
}

void no_op(int) {}

// A signal without SA_RESTART interrupts the read from a pipe: it is retried.
TEST_F(VorbisTest, InterruptedReadIsRetriedUnlessStopping) {
  struct sigaction action {};
  action.sa_handler = no_op;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &action, nullptr));
  std::vector<unsigned char> bytes = vorbis_fixture_simple(44100, 2);
  const size_t head = 200;  // less than the headers: opening must read on

  // Opening the head alone, without a signal: the reference for an input that
  // ends right behind an interrupted read.
  bramlo_log_error("previous text");
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(static_cast<ssize_t>(head), write(fds[1], bytes.data(), head));
  close(fds[1]);
  const int cut_result = open_input(fds[0]);
  const std::string cut_error = bramlo_log_get_error();
  ASSERT_NE(0, cut_result);

  const struct {
    const char* name;
    bool rest;  // the rest of the input follows the signal
  } cases[] = {{"running", true}, {"input ends", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bramlo_log_error("previous text");
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(head), write(fds[1], bytes.data(), head));
    pthread_t reader = pthread_self();
    writer_ = std::thread([&, fd = fds[1]] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(reader, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (c.rest) {
        ssize_t ignored = write(fd, bytes.data() + head, bytes.size() - head);
        (void)ignored;
      }
      close(fd);
    });
    int result = open_input(fds[0]);
    writer_.join();
    if (!c.rest) {
      EXPECT_EQ(cut_result, result);
      EXPECT_EQ(cut_error, bramlo_log_get_error());
    } else {
      ASSERT_EQ(0, result);
      std::vector<int16_t> left, right;
      EXPECT_TRUE(decode_all(&left, &right));
      EXPECT_EQ(22050u, left.size());
      input_.close(&input_);
    }
  }
}

// In a child, which keeps the program's handlers and the pending SIGTERM to
// itself: while SIGINT or SIGTERM waits, the reader reads no more, so that an
// input whose writer never goes on (or never ends) cannot hold the open, and
// the open fails as on a read error.
TEST_F(VorbisTest, AStopRequestFailsTheOpen) {
  auto open_while_stopping = [this] {
    bramlo_signals_setup();
    if (::raise(SIGTERM) != 0) return 4;
    std::vector<unsigned char> bytes = vorbis_fixture_simple(44100, 2);
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], bytes.data(), 200) != 200) return 1;
    bramlo_log_error("previous text");
    if (open_input(fds[0]) != -1) return 2;
    return std::string("Read error opening vorbis file") == bramlo_log_get_error() ? 7 : 3;
  };
  EXPECT_EXIT(_exit(open_while_stopping()), ::testing::ExitedWithCode(7), "");
}

}  // namespace

// Re-encoding: decoding every MPEG version within the buffers, and the per-stream encoders.
#include "stream/reencode.h"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <string>
#include <vector>

#include "stream/mp3.h"
#include "tests/fixtures/mp3_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<unsigned char>;

// Guard samples behind each channel buffer, to catch a decoder writing past it.
constexpr int kGuard = 4096;
constexpr int16_t kCanary = 0x5A5A;

struct pcm {
  std::vector<int16_t> left = std::vector<int16_t>(kBramloPcmSamples + kGuard, kCanary);
  std::vector<int16_t> right = std::vector<int16_t>(kBramloPcmSamples + kGuard, kCanary);
  bool guards_intact() const {
    for (int i = kBramloPcmSamples; i < kBramloPcmSamples + kGuard; ++i)
      if (left[i] != kCanary || right[i] != kCanary) return false;
    return true;
  }
};

class Reencode : public ::testing::Test {
 protected:
  void SetUp() override {
    bramlo_setup_set_defaults(&bramlo_config);
    stream()->reencode = 1;
  }
  void TearDown() override {
    bramlo_reencode_shutdown();
    bramlo_setup_free_config(&bramlo_config);
    bramlo_config.streams = nullptr;
    bramlo_config.reencode_in_use = 0;
  }
  static bramlo_stream_t* stream() { return bramlo_config.streams; }

  static bramlo_input_t input_of(int rate, int channels) {
    bramlo_input_t input{};
    input.samplerate = rate;
    input.channels = channels;
    return input;
  }

  // Decodes the file in 4096-byte chunks as the send loop does; every chunk's
  // samples are handed to each, then the sample total.
  template <typename Each>
  static long decode(const bytes& file, Each each) {
    static pcm buffers;
    long total = 0;
    for (size_t off = 0; off < file.size(); off += 4096) {
      int length = static_cast<int>(std::min<size_t>(4096, file.size() - off));
      int n = bramlo_reencode_decode(file.data() + off, length, kBramloPcmBytes,
                                     buffers.left.data(), buffers.right.data());
      EXPECT_GE(n, 0);
      if (n > 0) each(n, buffers.left.data(), buffers.right.data());
      total += n;
    }
    EXPECT_TRUE(buffers.guards_intact());
    return total;
  }

  // Decodes and re-encodes the file for the first stream; the MP3 output.
  static bytes transcode(const bytes& file, int channels, bool flush = true) {
    bytes out;
    std::vector<unsigned char> buffer(32768);
    decode(file, [&](int n, int16_t* l, int16_t* r) {
      int16_t* right = channels == 1 && stream()->out_channels != 1 ? l : r;
      int written = bramlo_reencode(stream(), n, l, right, buffer.data(), buffer.size());
      ASSERT_GE(written, 0);
      out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    });
    if (flush) {
      int written = bramlo_reencode_flush(stream(), buffer.data(), buffer.size());
      EXPECT_GE(written, 0);
      if (written > 0) out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    }
    return out;
  }

  // Every frame of the output at the bitrate and rate; the frame count.
  static size_t check_frames(const bytes& mp3, int kbps, int rate, int mode = -1) {
    std::vector<size_t> lengths = bramlo_fixture_frame_lengths(mp3);
    size_t sum = 0, offset = 0;
    for (size_t length : lengths) {
      bramlo_mp3_header h;
      EXPECT_EQ(1, bramlo_mp3_parse_frame(&mp3[offset], &h));
      EXPECT_EQ(kbps, h.bitrate);
      EXPECT_EQ(rate, h.samplerate);
      if (mode >= 0) {
        EXPECT_EQ(mode, h.mode);
      }
      offset += length;
      sum += length;
    }
    EXPECT_EQ(mp3.size(), sum) << "bytes that are no frame";
    return lengths.size();
  }
};

bytes tone(int rate, int channels, double seconds = 1.0, int kbps = 64) {
  bramlo_fixture_mp3_options o;
  o.samplerate = rate;
  o.channels = channels;
  o.seconds = seconds;
  o.bitrate = kbps;
  return bramlo_fixture_mp3(o);
}

TEST_F(Reencode, InitializeMarksUseAndLogsTheVersion) {
  stream()->reencode = 0;
  bramlo_testing::log_capture capture;
  bramlo_reencode_initialize();
  EXPECT_EQ(0, bramlo_config.reencode_in_use);
  stream()->next = bramlo_setup_new_stream();
  stream()->next->reencode = 1;
  bramlo_reencode_initialize();
  std::string log = capture.end();
  EXPECT_EQ(1, bramlo_config.reencode_in_use);
  EXPECT_EQ("DEBUG: Using LAME version " + std::string(get_lame_version()) + "\n", log);
}

TEST_F(Reencode, DecodesEveryFrameOfEachVersion) {
  const struct {
    int rate, channels;
  } cases[] = {{44100, 2}, {48000, 1}, {22050, 2}, {16000, 1}, {11025, 2}, {8000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate * 10 + c.channels);
    bytes file = tone(c.rate, c.channels, 1.0, c.rate < 32000 ? 32 : 128);
    bramlo_input_t input = input_of(c.rate, c.channels);
    bramlo_reencode_reset(&input);
    long samples = decode(file, [](int, int16_t*, int16_t*) {});
    long frames = static_cast<long>(bramlo_fixture_frame_lengths(file).size());
    EXPECT_EQ(frames * bramlo_fixture_frame_samples(c.rate), samples);
    EXPECT_GE(samples, c.rate);  // a second of audio
  }
}

TEST_F(Reencode, DecodingStaysInsideTheBuffers) {
  // Half a minute of the smallest frames (72 bytes for 576 samples) in one
  // call would decode to 240000 samples per channel.
  bytes file = tone(8000, 1, 30.0, 8);
  const long frames = static_cast<long>(bramlo_fixture_frame_lengths(file).size());
  ASSERT_GT(frames * 576, kBramloPcmSamples);
  bramlo_input_t input = input_of(8000, 1);
  bramlo_reencode_reset(&input);
  static pcm buffers;
  int n = bramlo_reencode_decode(file.data(), static_cast<int>(file.size()), kBramloPcmBytes,
                                 buffers.left.data(), buffers.right.data());
  EXPECT_GT(n, 0);
  EXPECT_LE(n, kBramloPcmSamples);
  EXPECT_TRUE(buffers.guards_intact());
  // The rest stays in the decoder and comes out with the next calls.
  long total = 0;
  for (; n > 0; n = bramlo_reencode_decode(file.data(), 0, kBramloPcmBytes, buffers.left.data(),
                                           buffers.right.data()))
    total += n;
  EXPECT_EQ(frames * 576, total);

  // A smaller buffer gets smaller pieces.
  bramlo_reencode_reset(&input);
  n = bramlo_reencode_decode(file.data(), 4096, 1152 * 2, buffers.left.data(),
                             buffers.right.data());
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 1152);
}

TEST_F(Reencode, EncodesAtTheStreamsBitrateRateAndChannels) {
  const struct {
    const char* name;
    int in_rate, in_channels, bitrate, out_rate, out_channels;
    int frame_rate, mode;
  } cases[] = {
      {"as the input", 44100, 2, 128, -1, -1, 44100, -1},
      {"the encoder's choice of rate", 44100, 2, 96, -1, -1, 32000, -1},
      {"resampled", 44100, 2, 64, 22050, -1, 22050, -1},
      {"stereo to mono", 44100, 2, 64, -1, 1, 44100, 3},
      {"mono to stereo stream", 22050, 1, 64, -1, 2, 22050, -1},
      {"mono to mono", 22050, 1, 32, -1, 1, 22050, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bramlo_reencode_shutdown();
    stream()->bitrate = c.bitrate;
    stream()->out_samplerate = c.out_rate;
    stream()->out_channels = c.out_channels;
    bytes file = tone(c.in_rate, c.in_channels);
    bramlo_input_t input = input_of(c.in_rate, c.in_channels);
    bramlo_reencode_reset(&input);
    ASSERT_NE(nullptr, stream()->encoder);
    EXPECT_EQ(c.frame_rate, stream()->out_samplerate);
    EXPECT_EQ(c.in_channels == 1 && c.out_channels == 1 ? 1 : 2,
              lame_get_num_channels(stream()->encoder));
    long samples = 0;
    decode(file, [&](int n, int16_t*, int16_t*) { samples += n; });
    bramlo_reencode_reset(&input);  // the decoder starts anew; the encoder stays
    bytes mp3 = transcode(file, c.in_channels);
    size_t frames = check_frames(mp3, c.bitrate, c.frame_rate, c.mode);
    // Every input sample comes out at the output rate, but for what the
    // encoder keeps back to go on without a gap, or pads to a whole frame.
    long expected = samples * c.frame_rate / c.in_rate;
    long produced = static_cast<long>(frames) * bramlo_fixture_frame_samples(c.frame_rate);
    EXPECT_NEAR(produced, expected, 2 * 1152);
  }
}

TEST_F(Reencode, EncoderKeptWhileRateAndChannelsStay) {
  stream()->out_channels = 1;
  bramlo_input_t stereo = input_of(44100, 2);
  bramlo_reencode_reset(&stereo);
  bytes first = transcode(tone(44100, 2), 2);
  lame_t encoder = stream()->encoder;
  int frames_so_far = lame_get_frameNum(encoder);
  ASSERT_GT(frames_so_far, 0);

  // Same rate and channels: the same encoder goes on after its flush.
  bramlo_reencode_reset(&stereo);
  EXPECT_EQ(encoder, stream()->encoder);
  bytes second = transcode(tone(44100, 2), 2);
  EXPECT_GT(lame_get_frameNum(stream()->encoder), frames_so_far);
  check_frames(first, 128, 44100, 3);
  check_frames(second, 128, 44100, 3);

  // A mono input for the mono stream: rebuilt for one channel.
  bramlo_input_t mono = input_of(44100, 1);
  bramlo_reencode_reset(&mono);
  EXPECT_EQ(1, lame_get_num_channels(stream()->encoder));
  EXPECT_EQ(0, lame_get_frameNum(stream()->encoder));
  transcode(tone(44100, 1), 1);
  bramlo_reencode_reset(&stereo);
  EXPECT_EQ(2, lame_get_num_channels(stream()->encoder));
  EXPECT_EQ(0, lame_get_frameNum(stream()->encoder));

  // Another rate: a new encoder, resampling to the rate the first one chose.
  bramlo_input_t other = input_of(48000, 2);
  bramlo_reencode_reset(&other);
  EXPECT_EQ(48000, lame_get_in_samplerate(stream()->encoder));
  EXPECT_EQ(44100, stream()->out_samplerate);
  check_frames(transcode(tone(48000, 2), 2), 128, 44100, 3);
}

TEST_F(Reencode, OutputRateIsTheOneTheEncoderSetUp) {
  EXPECT_EQ(0, bramlo_reencode_out_samplerate(stream()));  // no encoder yet
  // A rate the encoder cannot make: it encodes at a rate it can, and that
  // rate is what the stream's output is sized for.
  stream()->out_samplerate = 2000000000;
  bramlo_input_t input = input_of(44100, 2);
  bramlo_reencode_reset(&input);
  ASSERT_NE(nullptr, stream()->encoder);
  EXPECT_EQ(44100, bramlo_reencode_out_samplerate(stream()));
  EXPECT_EQ(2000000000, stream()->out_samplerate);  // the setting stays as configured
  check_frames(transcode(tone(44100, 2), 2), 128, 44100);
}

TEST_F(Reencode, StreamsThatDoNotReencodeGetNoEncoder) {
  stream()->reencode = 0;
  bramlo_input_t input = input_of(44100, 2);
  bramlo_reencode_reset(&input);
  EXPECT_EQ(nullptr, stream()->encoder);
  EXPECT_EQ(-1, stream()->out_samplerate);
}

}  // namespace

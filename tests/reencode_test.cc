// Re-encoding: whether a stream needs it, decoding every MPEG version within the buffers, and the
// per-stream encoders.
#include "stream/reencode.h"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "stream/id3.h"
#include "stream/mp3.h"
#include "tests/fixtures/mp3_fixture.h"
#include "tests/support/core_fixture.h"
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

class Reencode : public bramlo_testing::core_fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(core_fixture::SetUp());
    stream()->reencode = 1;
  }
  static bramlo_stream_t* stream() { return bramlo_config.streams; }

  static bramlo_input_t input_of(int rate, int channels) {
    bramlo_input_t input{};
    input.samplerate = rate;
    input.channels = channels;
    return input;
  }

  // Decodes the file in 4096-byte chunks as the send loop does (or in chunks
  // of another size); every chunk's samples are handed to each, then the
  // sample total.
  template <typename Each>
  static long decode(const bytes& file, Each each, size_t chunk = 4096) {
    static pcm buffers;
    long total = 0;
    for (size_t off = 0; off < file.size(); off += chunk) {
      int length = static_cast<int>(std::min<size_t>(chunk, file.size() - off));
      int n = bramlo_reencode_decode(file.data() + off, length, kBramloPcmBytes,
                                     buffers.left.data(), buffers.right.data());
      EXPECT_GE(n, 0);
      if (n > 0) each(n, buffers.left.data(), buffers.right.data());
      total += n;
    }
    EXPECT_TRUE(buffers.guards_intact());
    return total;
  }

  using flush_t = int (*)(bramlo_stream_t*, unsigned char*, int);

  // Decodes and re-encodes the file for the first stream, then flushes the
  // encoder with flush (none for nullptr); the MP3 output.
  static bytes transcode(const bytes& file, flush_t flush = bramlo_reencode_flush) {
    bytes out;
    std::vector<unsigned char> buffer(32768);
    decode(file, [&](int n, int16_t* l, int16_t* r) {
      int written = bramlo_reencode(stream(), n, l, r, buffer.data(), buffer.size());
      ASSERT_GE(written, 0);
      out.insert(out.end(), buffer.begin(), buffer.begin() + written);
    });
    if (flush != nullptr) {
      int written = flush(stream(), buffer.data(), buffer.size());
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

// Half a second of a mono tone, or of a stereo one on the right channel only.
bytes part(bool mono, double seconds = 0.5) {
  bramlo_fixture_mp3_options o;
  o.channels = mono ? 1 : 2;
  o.seconds = seconds;
  o.left_level = mono ? 5000 : 0;
  o.right_level = mono ? 0 : 8000;
  return bramlo_fixture_mp3(o);
}

long frame_count(const bytes& mp3) {
  return static_cast<long>(bramlo_fixture_frame_lengths(mp3).size());
}

// Root mean square of samples [from, to).
double rms(const std::vector<int16_t>& samples, long from, long to) {
  double sum = 0;
  for (long i = from; i < to; i++) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST_F(Reencode, InitializeMarksUseAndLogsTheVersion) {
  stream()->reencode = 0;
  bramlo_config.background = 0;  // the debug line is read from the log's echo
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

// Files joined byte for byte make one stream whose frames change between one
// channel and two.  Every frame is decoded in order, however the chunks cut
// the frames and however few fit the buffers: a mono frame into both
// channels, a stereo frame with its own two.
TEST_F(Reencode, FramesOfEitherChannelCountFillBothChannels) {
  const struct {
    const char* name;
    std::vector<bool> mono;  // the parts, each half a second
    size_t chunk;            // bytes per call; 0: all in one
    int room;                // samples per channel that fit; 0: the whole buffers
  } cases[] = {
      {"stereo then mono", {false, true}, 4096, 0},
      {"mono then stereo", {true, false}, 4096, 0},
      {"stereo, mono, stereo in frame-sized chunks", {false, true, false}, 417, 0},
      {"mono, stereo, mono byte by byte", {true, false, true}, 1, 0},
      {"stereo then mono in chunks of three bytes", {false, true}, 3, 0},
      {"mono then stereo in one call, four frames at a time", {true, false}, 0, 4 * 1152},
  };
  static pcm buffers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes file;
    std::vector<long> part_samples;
    for (bool mono : c.mono) {
      const bytes p = part(mono);
      file.insert(file.end(), p.begin(), p.end());
      part_samples.push_back(frame_count(p) * 1152);
    }
    bramlo_input_t input = input_of(44100, c.mono[0] ? 1 : 2);
    bramlo_reencode_reset(&input);
    const size_t chunk = c.chunk > 0 ? c.chunk : file.size();
    const int size = c.room > 0 ? c.room * 2 : kBramloPcmBytes;
    std::vector<int16_t> left, right;
    // The chunks, then calls without data until the decoder has given all.
    for (size_t off = 0;;) {
      const size_t length = std::min(chunk, file.size() - off);
      const int got = bramlo_reencode_decode(file.data() + off, static_cast<int>(length), size,
                                             buffers.left.data(), buffers.right.data());
      ASSERT_GE(got, 0);
      ASSERT_LE(got, size / 2);
      left.insert(left.end(), buffers.left.begin(), buffers.left.begin() + got);
      right.insert(right.end(), buffers.right.begin(), buffers.right.begin() + got);
      off += length;
      if (length == 0 && got == 0) break;
    }
    EXPECT_TRUE(buffers.guards_intact());
    long expected = 0;
    for (long n : part_samples) expected += n;
    ASSERT_EQ(expected, static_cast<long>(left.size())) << "frames lost";

    long from = 0;
    for (size_t i = 0; i < c.mono.size(); i++) {
      SCOPED_TRACE(i);
      const long to = from + part_samples[i];
      // Away from the encoder's delay and padding at each end.
      const long inner_from = from + 2048, inner_to = to - 2048;
      if (c.mono[i]) {
        EXPECT_TRUE(std::equal(left.begin() + from, left.begin() + to, right.begin() + from));
        EXPECT_GT(rms(left, inner_from, inner_to), 3000);  // 5000 / sqrt(2)
      } else {
        EXPECT_LT(rms(left, inner_from, inner_to), 50);
        EXPECT_GT(rms(right, inner_from, inner_to), 5000);  // 8000 / sqrt(2)
      }
      from = to;
    }
  }
}

// One sample rate's share of the decoder's output: its samples per channel.
struct rate_run {
  int rate;
  long samples;
  bool operator==(const rate_run& o) const { return rate == o.rate && samples == o.samples; }
};
std::ostream& operator<<(std::ostream& os, const rate_run& r) {
  return os << r.samples << " at " << r.rate << " Hz";
}

// Decodes the file in chunks of `chunk` bytes (0: all in one call) into
// buffers with room for `room` samples per channel, then drains the decoder
// as the end of the input does: the output, one run per stretch of one rate.
std::vector<rate_run> decoded_runs(const bytes& file, size_t chunk, int room = kBramloPcmSamples) {
  static pcm buffers;
  std::vector<rate_run> runs;
  const auto take = [&](int n) {
    EXPECT_GE(n, 0);
    EXPECT_LE(n, room);
    if (n <= 0) return;
    const int rate = bramlo_reencode_decoded_samplerate();
    if (!runs.empty() && runs.back().rate == rate) {
      runs.back().samples += n;
    } else {
      runs.push_back({rate, n});
    }
  };
  if (chunk == 0) chunk = file.size();
  for (size_t off = 0; off < file.size(); off += chunk) {
    const size_t length = std::min(chunk, file.size() - off);
    take(bramlo_reencode_decode(file.data() + off, static_cast<int>(length), room * 2,
                                buffers.left.data(), buffers.right.data()));
  }
  for (int n = 1; n > 0;) {
    n = bramlo_reencode_drain(room * 2, buffers.left.data(), buffers.right.data());
    take(n);
  }
  EXPECT_TRUE(buffers.guards_intact());
  return runs;
}

// The audio frames of an encoded part, as the run it decodes to.
rate_run run_of(const bytes& part, int rate, bool info_frame = false) {
  return {rate, (frame_count(part) - (info_frame ? 1 : 0)) * bramlo_fixture_frame_samples(rate)};
}

// At the end of the input the decoder still holds frames that no later call
// with data would fetch: after a frame with an Info tag, the frames of the last
// call come out only when it is asked again.  Draining gives them, and the
// bytes still queued behind a change of channel count.
TEST_F(Reencode, DrainingGivesTheFramesLeftAtTheEnd) {
  bramlo_fixture_mp3_options o;
  o.vbr_tag = true;
  o.seconds = 0.05;
  const bytes jingle = bramlo_fixture_mp3(o);
  ASSERT_LT(jingle.size(), 4096u);
  o.seconds = 0.2;
  const bytes stereo = bramlo_fixture_mp3(o);
  o.seconds = 0.05;
  o.channels = 1;
  const bytes mono = bramlo_fixture_mp3(o);
  ASSERT_GT(stereo.size(), 4096u);  // the change comes in the last chunk
  const struct {
    const char* name;
    bytes file;
    std::vector<rate_run> expected;
  } cases[] = {
      {"shorter than a chunk", jingle, {run_of(jingle, 44100, true)}},
      {"channel change in the last chunk",
       bramlo_fixture_cat({stereo, mono}),
       {{44100, run_of(stereo, 44100, true).samples + run_of(mono, 44100, true).samples}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bramlo_input_t input = input_of(44100, 2);
    bramlo_reencode_reset(&input);
    EXPECT_EQ(c.expected, decoded_runs(c.file, 4096));
    static pcm buffers;
    EXPECT_EQ(0, bramlo_reencode_drain(kBramloPcmBytes, buffers.left.data(), buffers.right.data()));
  }
}

// Joined files of different sample rates: the decoder follows each part, one
// call gives samples of one rate, and the rate it tells is that of the frames
// they came from, however the chunks cut the frames, with a tag between the
// parts, and with little room in the buffers.
TEST_F(Reencode, SampleRateChangesWithinTheInputAreFollowed) {
  const bytes a = tone(44100, 2, 0.3, 128);
  const bytes b = tone(22050, 1, 0.3, 64);
  bramlo_fixture_mp3_options tagged;
  tagged.samplerate = 48000;
  tagged.seconds = 0.3;
  tagged.title = "Next";
  const bytes c = bramlo_fixture_mp3(tagged);
  const rate_run ra = run_of(a, 44100), rb = run_of(b, 22050);
  // The frames behind the ID3v2 tag: its header and its syncsafe size.
  const size_t tag = 10 + bramlo_id3v2_decode_synchsafe(c.data() + 6);
  const rate_run rc = {48000,
                       static_cast<long>(bramlo_fixture_frame_lengths(c, tag).size()) * 1152};
  const struct {
    const char* name;
    bytes file;
    size_t chunk;
    int room;
    std::vector<rate_run> expected;
  } cases[] = {
      {"44.1 then 22.05 kHz in chunks",
       bramlo_fixture_cat({a, b}),
       4096,
       kBramloPcmSamples,
       {ra, rb}},
      {"44.1, 22.05, 44.1 kHz byte by byte",
       bramlo_fixture_cat({a, b, a}),
       1,
       kBramloPcmSamples,
       {ra, rb, ra}},
      {"22.05 kHz, then 48 kHz behind its tag",
       bramlo_fixture_cat({b, c}),
       4096,
       kBramloPcmSamples,
       {rb, rc}},
      {"in one call, two frames of room", bramlo_fixture_cat({a, b, a}), 0, 2 * 1152, {ra, rb, ra}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bramlo_input_t input = input_of(c.expected[0].rate, 2);
    bramlo_reencode_reset(&input);
    EXPECT_EQ(c.expected, decoded_runs(c.file, c.chunk, c.room));
  }
}

// Frames made by hand (silent, so that every byte behind the side information
// is free): bytes inside a frame that read as a header of another kind, with
// a second one where its length says, start no change; at the end of the
// input a last frame of another kind counts when it is whole.
TEST_F(Reencode, OnlyAHeaderWhereOneIsDueStartsAChange) {
  const auto repeat = [](const bytes& frame, int times) {
    bytes out;
    for (int i = 0; i < times; i++) out.insert(out.end(), frame.begin(), frame.end());
    return out;
  };
  const bytes a_frame = bramlo_fixture_mp3_frame(0, 3, 9, 0);            // 44.1 kHz, 417 bytes
  const bytes b_frame = bramlo_fixture_mp3_frame(1, 3, 8, 0);            // 22.05 kHz, 208 bytes
  const bytes mono_header = bramlo_fixture_mp3_frame(0, 3, 9, 0, 0, 3);  // 44.1 kHz, 417 bytes
  ASSERT_EQ(417u, a_frame.size());
  ASSERT_EQ(208u, b_frame.size());
  // Two 44.1 kHz mono headers, 417 bytes apart, inside the bodies of frames.
  const auto plant = [&](bytes frames, size_t at) {
    for (size_t p : {at, at + mono_header.size()}) {
      std::copy(mono_header.begin(), mono_header.begin() + 4,
                frames.begin() + static_cast<long>(p));
    }
    return frames;
  };
  const bytes a = repeat(a_frame, 10);
  const bytes b = repeat(b_frame, 20);
  // A 44.1 kHz mono header that no header follows, among bytes that are no
  // frame.
  bytes junk(100, 0);
  std::copy(mono_header.begin(), mono_header.begin() + 4, junk.begin() + 10);
  bytes cut = b_frame;
  cut.resize(cut.size() - 10);
  const rate_run ra = {44100, 10 * 1152}, rb = {22050, 20 * 576};
  const struct {
    const char* name;
    bytes file;
    std::vector<rate_run> expected;
  } cases[] = {
      {"patterns inside the frames of a new rate",
       bramlo_fixture_cat({a, plant(b, 2 * 208 + 100)}),
       {ra, rb}},
      {"patterns inside the frames of the first rate",
       bramlo_fixture_cat({plant(a, 417 + 100), b}),
       {ra, rb}},
      {"a pattern in bytes between the parts", bramlo_fixture_cat({a, junk, b}), {ra, rb}},
      {"a whole last frame of another rate", bramlo_fixture_cat({a, b_frame}), {ra, {22050, 576}}},
      {"a last frame of another rate cut short", bramlo_fixture_cat({a, cut}), {ra}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{4096}, size_t{1}}) {
      SCOPED_TRACE(chunk);
      bramlo_input_t input = input_of(44100, 2);
      bramlo_reencode_reset(&input);
      EXPECT_EQ(c.expected, decoded_runs(c.file, chunk));
    }
  }
}

// The encoder of a mono file for a mono stream takes one channel: stereo
// frames of that file go in as the mean of their two channels.
TEST_F(Reencode, OneChannelEncoderGetsTheMeanOfStereoFrames) {
  stream()->out_channels = 1;
  bramlo_input_t mono = input_of(44100, 1);
  bramlo_reencode_reset(&mono);
  ASSERT_EQ(1, lame_get_num_channels(stream()->encoder));
  const bytes first = part(true, 1.0);
  const bytes mp3 = transcode(bramlo_fixture_cat({first, part(false, 1.0)}));
  check_frames(mp3, 128, 44100, 3);

  std::vector<int16_t> out;
  hip_t hip = hip_decode_init();
  std::vector<int16_t> l(1152 * 64), r(1152 * 64);
  for (size_t at = 0; at < mp3.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, mp3.size() - at);
    bytes chunk(mp3.begin() + static_cast<long>(at), mp3.begin() + static_cast<long>(at + n));
    const int got = hip_decode(hip, chunk.data(), n, l.data(), r.data());
    if (got > 0) out.insert(out.end(), l.begin(), l.begin() + got);
  }
  hip_decode_exit(hip);
  const long boundary = frame_count(first) * 1152;
  ASSERT_GT(static_cast<long>(out.size()), 2 * boundary - 4096);
  EXPECT_NEAR(rms(out, 4096, boundary - 4096), 3536, 400);                 // 5000 / sqrt(2)
  EXPECT_NEAR(rms(out, boundary + 4096, 2 * boundary - 4096), 2828, 400);  // 8000 / 2 / sqrt(2)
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
    bytes mp3 = transcode(file);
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
  bytes first = transcode(tone(44100, 2));
  lame_t encoder = stream()->encoder;
  int frames_so_far = lame_get_frameNum(encoder);
  ASSERT_GT(frames_so_far, 0);

  // Same rate and channels: the same encoder goes on after its flush.
  bramlo_reencode_reset(&stereo);
  EXPECT_EQ(encoder, stream()->encoder);
  bytes second = transcode(tone(44100, 2));
  EXPECT_GT(lame_get_frameNum(stream()->encoder), frames_so_far);
  check_frames(first, 128, 44100, 3);
  check_frames(second, 128, 44100, 3);

  // A mono input for the mono stream: rebuilt for one channel.
  bramlo_input_t mono = input_of(44100, 1);
  bramlo_reencode_reset(&mono);
  EXPECT_EQ(1, lame_get_num_channels(stream()->encoder));
  EXPECT_EQ(0, lame_get_frameNum(stream()->encoder));
  transcode(tone(44100, 1));
  bramlo_reencode_reset(&stereo);
  EXPECT_EQ(2, lame_get_num_channels(stream()->encoder));
  EXPECT_EQ(0, lame_get_frameNum(stream()->encoder));

  // Another rate: a new encoder, resampling to the rate the first one chose.
  bramlo_input_t other = input_of(48000, 2);
  bramlo_reencode_reset(&other);
  EXPECT_EQ(48000, lame_get_in_samplerate(stream()->encoder));
  EXPECT_EQ(44100, stream()->out_samplerate);
  check_frames(transcode(tone(48000, 2)), 128, 44100, 3);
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
  check_frames(transcode(tone(44100, 2)), 128, 44100);
}

// The encoder complains on standard error when it is flushed with nothing
// given since it was made or last flushed, as at a track that ends before its
// first chunk; such a flush leaves it alone.
TEST_F(Reencode, FlushSkipsAnEncoderGivenNothingSinceItsLastFlush) {
  bramlo_input_t input = input_of(44100, 2);
  bramlo_reencode_reset(&input);
  std::vector<unsigned char> out(32768);
  const bytes file = tone(44100, 2);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, bramlo_reencode_flush(stream(), out.data(), static_cast<int>(out.size())));
  EXPECT_FALSE(transcode(file, nullptr).empty());
  EXPECT_GT(bramlo_reencode_flush(stream(), out.data(), static_cast<int>(out.size())), 0);
  EXPECT_EQ(0, bramlo_reencode_flush(stream(), out.data(), static_cast<int>(out.size())));
  // A track at the same rate keeps the encoder, which has had nothing since.
  bramlo_reencode_reset(&input);
  EXPECT_EQ(0, bramlo_reencode_flush(stream(), out.data(), static_cast<int>(out.size())));
  EXPECT_FALSE(transcode(file).empty());
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// A flush keeps samples back for the track that continues the encoder's
// stream; an encoder that is replaced next gives every sample it was given:
// its frames then hold its delay and all the samples.
TEST_F(Reencode, FinishingGivesTheSamplesThatAFlushKeepsBack) {
  const bytes file = tone(44100, 2, 0.3, 128);
  const long samples = frame_count(file) * 1152;
  bramlo_input_t input = input_of(44100, 2);
  std::vector<unsigned char> out(32768);
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish);
    bramlo_reencode_shutdown();
    bramlo_reencode_reset(&input);
    const long framed =
        frame_count(transcode(file, finish ? bramlo_reencode_finish : bramlo_reencode_flush)) *
        1152;
    const long needed = lame_get_encoder_delay(stream()->encoder) + samples;
    if (finish) {
      EXPECT_GE(framed, needed);
    } else {
      EXPECT_LT(framed, needed);
    }
    EXPECT_EQ(0, bramlo_reencode_finish(stream(), out.data(), static_cast<int>(out.size())));
  }
}

TEST_F(Reencode, StreamsThatDoNotReencodeGetNoEncoder) {
  stream()->reencode = 0;
  bramlo_input_t input = input_of(44100, 2);
  bramlo_reencode_reset(&input);
  EXPECT_EQ(nullptr, stream()->encoder);
  EXPECT_EQ(-1, stream()->out_samplerate);
}

int fake_read(bramlo_input_t*, unsigned char*, int) { return 0; }

TEST(ReencodeNeeded, Table) {
  const struct {
    const char* name;
    bool has_read;
    int in_bitrate, in_rate, in_channels;
    int bitrate, out_rate, out_channels;
    int needed;
  } cases[] = {
      {"matching stream takes the bytes", true, 128, 44100, 2, 128, -1, -1, 0},
      {"explicit matching rate and channels", true, 128, 44100, 2, 128, 44100, 2, 0},
      {"no raw reader", false, 128, 44100, 2, 128, -1, -1, 1},
      {"other bitrate", true, 192, 44100, 2, 128, -1, -1, 1},
      {"variable bitrate", true, 0, 44100, 2, 128, -1, -1, 1},
      {"other sample rate", true, 128, 44100, 2, 128, 22050, -1, 1},
      {"output rate 0 means as input", true, 128, 48000, 2, 128, 0, -1, 0},
      {"other channel count", true, 128, 44100, 2, 128, -1, 1, 1},
      {"mono input, stereo stream", true, 128, 44100, 1, 128, -1, 2, 1},
      {"channels 0 means as input", true, 128, 44100, 1, 128, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bramlo_input_t input = {};
    input.read = c.has_read ? fake_read : nullptr;
    input.bitrate = c.in_bitrate;
    input.samplerate = c.in_rate;
    input.channels = c.in_channels;
    bramlo_stream_t stream = {};
    stream.bitrate = c.bitrate;
    stream.out_samplerate = c.out_rate;
    stream.out_channels = c.out_channels;
    EXPECT_EQ(c.needed, bramlo_reencode_needed(&input, &stream));
  }
}

}  // namespace

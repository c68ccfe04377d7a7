// The cross-fade plug-in: the delay line, the linear fade between two tones,
// the short-track rule and the conversion of the held tail to a new rate.

#include "stream/crossfade.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "tests/support/core_fixture.h"
#include "tests/support/files.h"

namespace {

using samples_t = std::vector<int16_t>;

struct channels_t {
  samples_t left;
  samples_t right;
};

channels_t tone(int n, double hz, int rate) {
  channels_t t;
  for (int i = 0; i < n; ++i) {
    const double phase = 2 * M_PI * hz * i / rate;
    t.left.push_back(static_cast<int16_t>(12000 * sin(phase)));
    t.right.push_back(static_cast<int16_t>(-9000 * cos(phase)));
  }
  return t;
}

channels_t constant(int n, int16_t value) { return {samples_t(n, value), samples_t(n, -value)}; }

// Distinct values (7 is prime to 65536), so that a sample tells where it came from.
channels_t ramp(int n, int offset) {
  channels_t t;
  for (int i = 0; i < n; ++i) {
    t.left.push_back(static_cast<int16_t>((i + offset) * 7 % 65536 - 32768));
    t.right.push_back(static_cast<int16_t>(32767 - (i + offset) * 7 % 65536));
  }
  return t;
}

bramlo_input_t track(int samplerate, uint32_t filesize, int bitrate) {
  bramlo_input_t input = {};
  input.samplerate = samplerate;
  input.filesize = filesize;
  input.bitrate = bitrate;
  input.channels = 2;
  return input;
}

class CrossfadeTest : public bramlo_testing::core_fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(core_fixture::SetUp());
    bramlo_config.verbose = 1;  // the plug-in's debug lines go to the log file
  }

  void start(int seconds) {
    bramlo_plugin_t* plugin = bramlo_crossfade_plugin(seconds);
    ASSERT_EQ(0, plugin->init());
  }

  // Announces a track and runs its samples through in chunks of chunk samples,
  // as the send loop does; returns what came out.
  channels_t play(bramlo_input_t input, const channels_t& in, int chunk = 4096) {
    bramlo_crossfade_new_track(&input);
    channels_t out;
    for (size_t at = 0; at < in.left.size(); at += chunk) {
      const int n = static_cast<int>(std::min<size_t>(chunk, in.left.size() - at));
      samples_t l(in.left.begin() + at, in.left.begin() + at + n);
      samples_t r(in.right.begin() + at, in.right.begin() + at + n);
      const int valid = bramlo_crossfade_process(n, l.data(), r.data());
      EXPECT_GE(valid, 0);
      EXPECT_LE(valid, n);
      out.left.insert(out.left.end(), l.begin(), l.begin() + valid);
      out.right.insert(out.right.end(), r.begin(), r.begin() + valid);
    }
    return out;
  }

  std::string log_text() { return bramlo_testing::read_file(dir_ + "/bramlo.log"); }
};

TEST_F(CrossfadeTest, PluginRecordAndAllocationFailure) {
  bramlo_plugin_t* plugin = bramlo_crossfade_plugin(2);
  EXPECT_STREQ("crossfade", plugin->name);
  EXPECT_EQ(plugin->init, bramlo_crossfade_init);
  EXPECT_EQ(plugin->new_track, bramlo_crossfade_new_track);
  EXPECT_EQ(plugin->process, bramlo_crossfade_process);
  EXPECT_EQ(plugin->shutdown, bramlo_crossfade_shutdown);
  EXPECT_EQ(nullptr, plugin->next);
  EXPECT_EQ(plugin, bramlo_crossfade_plugin(1));  // one static record
  ASSERT_EQ(0, plugin->init());
  EXPECT_NE(std::string::npos, log_text().find("DEBUG: Crossfading 1 seconds between tracks\n"));
  plugin->shutdown();
  EXPECT_NE(std::string::npos, log_text().find("DEBUG: Crossfader shutting down\n"));

  // A ring too large for memory (here: for the sample count itself).
  EXPECT_EQ(-1, bramlo_crossfade_plugin(100000)->init());
  EXPECT_STREQ("Crossfader could not allocate memory", bramlo_log_get_error());
}

TEST_F(CrossfadeTest, FadesLinearlyBetweenTwoTones) {
  constexpr int kRing = 44100;
  start(1);
  const channels_t a = tone(3 * kRing, 440, 44100);
  const channels_t b = tone(3 * kRing, 660, 44100);

  // The first track: the ring fills (no output), then the delay line.
  const channels_t out_a = play(track(44100, 0, 0), a);
  ASSERT_EQ(static_cast<size_t>(2 * kRing), out_a.left.size());
  EXPECT_TRUE(std::equal(out_a.left.begin(), out_a.left.end(), a.left.begin()));
  EXPECT_TRUE(std::equal(out_a.right.begin(), out_a.right.end(), a.right.begin()));

  // Odd chunks, so that chunks end in the middle of the fade.
  const channels_t out_b = play(track(44100, 0, 0), b, 1000);
  // The fade, then the ring refills from b (no output), then b delayed.
  ASSERT_EQ(static_cast<size_t>(2 * kRing), out_b.left.size());
  const int tail = 2 * kRing;  // a's held samples start here
  for (int i = 0; i < kRing; ++i) {
    const double w = static_cast<double>(kRing - i) / kRing;
    const int16_t left = static_cast<int16_t>(a.left[tail + i] * w + b.left[i] * (1 - w));
    const int16_t right = static_cast<int16_t>(a.right[tail + i] * w + b.right[i] * (1 - w));
    ASSERT_EQ(left, out_b.left[i]) << "sample " << i;
    ASSERT_EQ(right, out_b.right[i]) << "sample " << i;
  }
  // Its ends: all of the old tone, then nearly all of the new one; the middle
  // is the mean (truncated toward zero).
  EXPECT_EQ(a.left[tail], out_b.left[0]);
  EXPECT_EQ(a.right[tail], out_b.right[0]);
  EXPECT_EQ(static_cast<int16_t>((a.left[tail + kRing / 2] + b.left[kRing / 2]) / 2),
            out_b.left[kRing / 2]);
  EXPECT_NEAR(b.left[kRing - 1], out_b.left[kRing - 1], 1);
  EXPECT_NEAR(b.right[kRing - 1], out_b.right[kRing - 1], 1);
  // After the fade the new track goes on where the fade left it.
  EXPECT_TRUE(std::equal(out_b.left.begin() + kRing, out_b.left.end(), b.left.begin() + kRing));
  EXPECT_TRUE(std::equal(out_b.right.begin() + kRing, out_b.right.end(), b.right.begin() + kRing));

  samples_t none(1);
  EXPECT_EQ(0, bramlo_crossfade_process(0, none.data(), none.data()));
  EXPECT_EQ(0, bramlo_crossfade_process(-5, none.data(), none.data()));
}

TEST_F(CrossfadeTest, NoFadeWithoutAFullRing) {
  start(1);
  // A first track shorter than the ring: nothing comes out, nothing fades.
  EXPECT_TRUE(play(track(44100, 0, 0), constant(30000, 10000)).left.empty());
  const channels_t out = play(track(44100, 0, 0), constant(30000, 20000));
  // The ring fills up, then the delay line gives back the first track unmixed.
  ASSERT_EQ(static_cast<size_t>(30000 + 30000 - 44100), out.left.size());
  EXPECT_EQ(samples_t(out.left.size(), 10000), out.left);
  EXPECT_EQ(samples_t(out.right.size(), -10000), out.right);
}

// The middle sample of the next ring's worth of output after a track change:
// the mean of the two levels when the change fades, the old level when not.
TEST_F(CrossfadeTest, ShortTracksAreNeitherFadedIntoNorOutOf) {
  const struct {
    const char* what;
    uint32_t filesize;
    int bitrate;
    int seconds;
    bool fades;
  } cases[] = {
      {"61 s with 5 s", 1000000, 128, 5, true},
      {"61 s with 31 s: not more than twice", 1000000, 128, 31, false},
      {"61 s with 30 s", 1000000, 128, 30, true},
      {"10 s with 1 s", 163840, 128, 1, true},
      {"9 s with 1 s: 9 or less", 163839, 128, 1, false},
      {"standard input", 0, 128, 5, true},
      {"variable bitrate", 1000000, 0, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.seconds);
    const int ring = c.seconds * 44100;
    play(track(44100, 0, 0), constant(ring, 8000));
    const channels_t x = play(track(44100, c.filesize, c.bitrate), constant(2 * ring, 16000));
    EXPECT_EQ(c.fades ? 12000 : 8000, x.left.at(ring / 2));
    const channels_t next = play(track(44100, 0, 0), constant(ring, 24000));
    EXPECT_EQ(c.fades ? 20000 : 16000, next.left.at(ring / 2)) << "the track after it";
    bramlo_crossfade_shutdown();
  }
  EXPECT_NE(std::string::npos,
            log_text().find("DEBUG: crossfade: not fading short track of 61 secs\n"));
  EXPECT_NE(std::string::npos,
            log_text().find("DEBUG: crossfade: not fading short track of 9 secs\n"));
}

// The held tail is taken to the new rate by nearest sample: output i takes
// held sample round(i * old / new); the ring then holds `seconds` at the new rate.
TEST_F(CrossfadeTest, HeldTailIsResampledByNearestSample) {
  const struct {
    int first_rate;
    int second_rate;
    int held;  // samples the ring holds after the conversion
  } cases[] = {
      {44100, 48000, 48000},
      {48000, 44100, 40516},  // 44100 * 44100 / 48000, rounded down
      {22050, 48000, 48000},  // 96000, capped: the oldest half of the tail is kept
      {44100, 8000, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_rate) + " -> " + std::to_string(c.second_rate));
    start(1);
    // The first track is short, so that the second is not faded into and the
    // held tail comes out unchanged.  It wraps the ring once.
    const channels_t a = ramp(44100 + 5000, 0);
    play(track(c.first_rate, 10000, 128), a);
    const int capacity = c.second_rate;
    const channels_t b = ramp(capacity + 3000, 30000);
    const channels_t out = play(track(c.second_rate, 0, 0), b, 777);

    ASSERT_EQ(b.left.size() - (capacity - c.held), out.left.size());
    const int64_t oldest = 5000;
    for (int i = 0; i < c.held; ++i) {
      const int64_t j = (2 * static_cast<int64_t>(i) * c.first_rate + c.second_rate) /
                        (2 * static_cast<int64_t>(c.second_rate));
      ASSERT_EQ(a.left[oldest + j], out.left[i]) << "sample " << i;
      ASSERT_EQ(a.right[oldest + j], out.right[i]) << "sample " << i;
    }
    // Then the new track, delayed by the new capacity.
    EXPECT_TRUE(std::equal(out.left.begin() + c.held, out.left.end(), b.left.begin()));
    bramlo_crossfade_shutdown();
  }
}

TEST_F(CrossfadeTest, FadeAfterARateChangeStartsWithTheConvertedTail) {
  start(1);
  const channels_t a = ramp(44100 * 2, 0);
  play(track(44100, 0, 0), a);
  const channels_t out = play(track(48000, 0, 0), constant(48000, 0));
  ASSERT_EQ(48000u, out.left.size());
  EXPECT_EQ(a.left[44100], out.left[0]);  // weight 1: the oldest held sample itself
  EXPECT_EQ(static_cast<int16_t>(a.left[44100 + 22050] * 0.5), out.left[24000]);
}

TEST_F(CrossfadeTest, RateChangeToNothingKeepsTheRing) {
  start(1);
  play(track(44100, 0, 0), constant(44100, 8000));
  EXPECT_EQ(-1, bramlo_crossfade_resample(44100, 0));
  // A failed conversion skips the fade into that track; the ring is kept.
  const channels_t out = play(track(0, 0, 0), constant(44100, 16000));
  ASSERT_EQ(44100u, out.left.size());
  EXPECT_EQ(8000, out.left[22050]);
}

}  // namespace

// The cross-fade plug-in: a delay line of decoded audio and the fade between two tracks.
#include "stream/crossfade.h"

#include <stdint.h>
#include <string.h>

#include <climits>
#include <memory>
#include <new>
#include <utility>

#include "app/log.h"

namespace {

constexpr int kBaseRate = 44100;  // the ring's rate until the first rate change

// The plug-in's state, and its record, which the configuration's list points
// at.
struct crossfade_t {
  int seconds = 0;
  int ring_size = 0;  // capacity in samples per channel
  std::unique_ptr<int16_t[]> ring_left;
  std::unique_ptr<int16_t[]> ring_right;
  std::unique_ptr<int16_t[]> swap;
  int ring_pos = 0;   // where the next sample goes; the oldest one when the ring is full
  int ring_fill = 0;  // valid samples held
  int fade_remaining = 0;
  bool no_fade = false;
  int previous_samplerate = 0;
  bramlo_plugin_t record = {"crossfade",
                            bramlo_crossfade_init,
                            bramlo_crossfade_new_track,
                            bramlo_crossfade_process,
                            bramlo_crossfade_shutdown,
                            nullptr};
};

crossfade_t fader;

// Samples per channel for a fade of `seconds` at `rate`, or 0 when that does
// not fit an int (which no allocation could satisfy anyway).
constexpr int ring_capacity(int seconds, int rate) {
  const int64_t n = static_cast<int64_t>(seconds) * rate;
  return n > 0 && n <= INT_MAX ? static_cast<int>(n) : 0;
}
static_assert(ring_capacity(5, 44100) == 220500);
static_assert(ring_capacity(100000, 44100) == 0);

// A track's length in whole seconds from its size and nominal bitrate; -1
// when it is not known (standard input, variable bitrate).
constexpr int64_t track_seconds(uint32_t filesize, int bitrate) {
  if (filesize == 0 || bitrate == 0) return -1;
  return static_cast<int64_t>(filesize) / (static_cast<int64_t>(bitrate) * 128);
}
static_assert(track_seconds(1000000, 128) == 61);
static_assert(track_seconds(0, 128) == -1 && track_seconds(1000000, 0) == -1);

std::unique_ptr<int16_t[]> make_buffer(int samples) {
  return std::unique_ptr<int16_t[]>(new (std::nothrow) int16_t[samples]);
}

int16_t mix(int16_t old_sample, int16_t new_sample, double w) {
  // A weighted mean of two 16-bit values always fits; the cast truncates
  // toward zero.
  return static_cast<int16_t>(static_cast<int>(old_sample * w + new_sample * (1.0 - w)));
}

}  // namespace

bramlo_plugin_t* bramlo_crossfade_plugin(int seconds) {
  fader.seconds = seconds;
  fader.ring_size = ring_capacity(seconds, kBaseRate);
  fader.record.next = nullptr;
  return &fader.record;
}

int bramlo_crossfade_init(void) {
  const int n = fader.ring_size;
  if (n > 0) {
    fader.ring_left = make_buffer(n);
    fader.ring_right = make_buffer(n);
    fader.swap = make_buffer(n);
  }
  if (!fader.ring_left || !fader.ring_right || !fader.swap) {
    bramlo_log_error("Crossfader could not allocate memory");
    bramlo_crossfade_shutdown();
    return -1;
  }
  fader.ring_pos = 0;
  fader.ring_fill = 0;
  fader.fade_remaining = 0;
  fader.no_fade = false;
  fader.previous_samplerate = 0;
  bramlo_log_debug("Crossfading %d seconds between tracks", fader.seconds);
  return 0;
}

void bramlo_crossfade_shutdown(void) {
  fader.ring_left.reset();
  fader.ring_right.reset();
  fader.swap.reset();
  bramlo_log_debug("Crossfader shutting down");
}

void bramlo_crossfade_new_track(bramlo_input_t* input) {
  if (input == nullptr) return;
  if (fader.previous_samplerate != 0 && fader.previous_samplerate != input->samplerate) {
    if (bramlo_crossfade_resample(fader.previous_samplerate, input->samplerate) < 0) {
      fader.no_fade = true;
    }
  }
  fader.previous_samplerate = input->samplerate;
  if (fader.no_fade) {
    fader.no_fade = false;
    return;
  }
  const int64_t length = track_seconds(input->filesize, input->bitrate);
  if (length >= 0 && (length <= 9 || length <= 2 * static_cast<int64_t>(fader.seconds))) {
    bramlo_log_debug("crossfade: not fading short track of %d secs", static_cast<int>(length));
    // Neither into this track nor out of it into the next one.
    fader.no_fade = true;
    return;
  }
  fader.fade_remaining = fader.ring_size;
}

int bramlo_crossfade_process(int samples, int16_t* left, int16_t* right) {
  if (samples <= 0) return 0;
  if (!fader.ring_left) return samples;  // never initialised: pass through
  const int size = fader.ring_size;
  int16_t* const ring_l = fader.ring_left.get();
  int16_t* const ring_r = fader.ring_right.get();
  int16_t* const swap = fader.swap.get();
  int n = samples;
  int in = 0;
  int out = 0;

  // A fade mixes with a full tail of the old track, or not at all.
  if (fader.ring_fill < size) fader.fade_remaining = 0;

  while (n > 0 && fader.fade_remaining > 0) {
    const double w = static_cast<double>(fader.fade_remaining) / size;
    left[out] = mix(ring_l[fader.ring_pos], left[in], w);
    right[out] = mix(ring_r[fader.ring_pos], right[in], w);
    fader.ring_pos = (fader.ring_pos + 1) % size;
    if (--fader.fade_remaining == 0) fader.ring_fill = 0;
    ++out;
    ++in;
    --n;
  }

  // Refill after a fade (or at the start): these samples are held back.
  while (n > 0 && fader.ring_fill < size) {
    int k = size - fader.ring_fill;
    if (n < k) k = n;
    if (size - fader.ring_pos < k) k = size - fader.ring_pos;
    memcpy(ring_l + fader.ring_pos, left + in, k * sizeof(int16_t));
    memcpy(ring_r + fader.ring_pos, right + in, k * sizeof(int16_t));
    fader.ring_pos = (fader.ring_pos + k) % size;
    fader.ring_fill += k;
    in += k;
    n -= k;
  }

  // Delay line: each input sample goes into the ring in place of the oldest
  // one, which goes out.  Output and input share the buffer (out <= in), so
  // the input block is saved before the output overwrites it.
  while (n > 0) {
    int k = size - fader.ring_pos;
    if (n < k) k = n;
    int16_t* const rings[2] = {ring_l, ring_r};
    int16_t* const buffers[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
      memcpy(swap, buffers[c] + in, k * sizeof(int16_t));
      memcpy(buffers[c] + out, rings[c] + fader.ring_pos, k * sizeof(int16_t));
      memcpy(rings[c] + fader.ring_pos, swap, k * sizeof(int16_t));
    }
    fader.ring_pos = (fader.ring_pos + k) % size;
    out += k;
    in += k;
    n -= k;
  }
  return out;
}

int bramlo_crossfade_resample(int old_rate, int new_rate) {
  if (old_rate <= 0 || new_rate <= 0 || !fader.ring_left) return -1;
  const int capacity = ring_capacity(fader.seconds, new_rate);
  if (capacity == 0) return -1;
  auto new_left = make_buffer(capacity);
  auto new_right = make_buffer(capacity);
  auto new_swap = make_buffer(capacity);
  if (!new_left || !new_right || !new_swap) return -1;

  int64_t count = static_cast<int64_t>(new_rate) * fader.ring_fill / old_rate;
  if (count > capacity) count = capacity;
  const int old_size = fader.ring_size;
  int j = (old_size + fader.ring_pos - fader.ring_fill) % old_size;  // the oldest sample
  int64_t a = 0;
  for (int64_t i = 0; i < count; ++i) {
    new_left[i] = fader.ring_left[j];
    new_right[i] = fader.ring_right[j];
    // Step the source on while the output has passed the midpoint between
    // two source samples: each output takes the nearest one.
    a += old_rate;
    while (2 * a >= new_rate) {
      j = (j + 1) % old_size;
      a -= new_rate;
    }
  }

  fader.ring_left = std::move(new_left);
  fader.ring_right = std::move(new_right);
  fader.swap = std::move(new_swap);
  fader.ring_size = capacity;
  fader.ring_fill = static_cast<int>(count);
  fader.ring_pos = static_cast<int>(count % capacity);
  return 0;
}

void bramlo_crossfade_reset_for_tests(void) { fader = crossfade_t(); }

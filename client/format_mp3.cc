// The MP3 format plug-in: passes only valid MPEG audio layer III frames and
// credits each completed frame's duration to the handle's media time.
#include <stdlib.h>
#include <string.h>

#include <array>
#include <memory>
#include <new>

#include "client/skrel_internal.h"

namespace {

// kbit/s by version row (MPEG-1, then the lower sample rates), layer and index.
constexpr std::array<std::array<std::array<uint16_t, 16>, 3>, 2> kBitrates = {{
    {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}},
    {{{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}},
}};

// Hz by version (MPEG-1, MPEG-2, MPEG-2.5) and index.
constexpr std::array<std::array<uint32_t, 4>, 3> kSampleRates = {{
    {44100, 48000, 32000, 0},
    {22050, 24000, 16000, 0},
    {11025, 12000, 8000, 0},
}};

constexpr int kLayer3 = 2;
constexpr uint32_t kReservedVersion = 1;  // version bits 20-19

constexpr uint32_t frame_bytes(uint32_t samples, uint32_t kbps, uint32_t hz, uint32_t padding) {
  return samples * kbps * 1000 / hz / 8 + padding;
}
static_assert(frame_bytes(1152, 128, 44100, 0) == 417);
static_assert(frame_bytes(1152, 128, 44100, 1) == 418);
static_assert(frame_bytes(1152, 320, 32000, 0) == 1440);
static_assert(frame_bytes(576, 64, 22050, 0) == 208);

uint32_t read_be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void credit(skrel_mp3_state* state, uint64_t* senttime) {
  *senttime += skrel_mp3_frame_us(state->samples, state->samplerate);
  state->frames++;
}

// Forwards a run of frame bytes through skrel_send_raw.
int forward_raw(void* context, const unsigned char* data, size_t len) {
  skrel_t* self = static_cast<skrel_t*>(context);
  return skrel_send_raw(self, data, len) == static_cast<int>(len) ? SKREL_OK : SKREL_ERR_SOCKET;
}

}  // namespace

int skrel_mp3_parse_header(skrel_mp3_header* h, uint32_t word) {
  h->sync = static_cast<int>(word >> 20 & 0xfff);
  h->layer = 3 - static_cast<int>(word >> 17 & 3);
  h->version = (word >> 20 & 1) == 0 ? 2 : ((word >> 19 & 1) != 0 ? 0 : 1);
  h->error_protection = (word >> 16 & 1) == 0 ? 1 : 0;
  h->bitrate_index = static_cast<int>(word >> 12 & 15);
  h->samplerate_index = static_cast<int>(word >> 10 & 3);
  h->padding = static_cast<int>(word >> 9 & 1);
  h->extension = static_cast<int>(word >> 8 & 1);
  h->mode = static_cast<int>(word >> 6 & 3);
  h->mode_extension = static_cast<int>(word >> 4 & 3);
  h->copyright = static_cast<int>(word >> 3 & 1);
  h->original = static_cast<int>(word >> 2 & 1);
  h->emphasis = static_cast<int>(word & 3);
  h->channels = h->mode == 3 ? 1 : 2;
  h->bitrate = h->layer < 3 ? kBitrates[h->version == 0 ? 0 : 1][h->layer][h->bitrate_index] : 0;
  h->samplerate = static_cast<int>(kSampleRates[h->version][h->samplerate_index]);
  h->samples = h->version == 0 ? 1152 : 576;
  if (h->samplerate == 0) return h->samples;
  h->framesize = static_cast<int>(frame_bytes(h->samples, h->bitrate, h->samplerate, h->padding));
  return h->framesize;
}

int skrel_mp3_check_header(uint32_t word, skrel_mp3_header* h) {
  skrel_mp3_parse_header(h, word);
  // The version bits 01 are reserved: the parser files them under MPEG-2.5,
  // but no encoder writes them, so such a header is damaged data.
  return (h->sync & 0xffe) == 0xffe && (word >> 19 & 3) != kReservedVersion &&
         h->layer == kLayer3 && h->bitrate != 0 && h->samplerate != 0;
}

uint64_t skrel_mp3_frame_us(int samples, int samplerate) {
  if (samplerate <= 0) return 0;
  return static_cast<uint64_t>(1.0 / samplerate * samples * 1000000.0);
}

int skrel_mp3_scan(skrel_mp3_state* state, const unsigned char* data, size_t len,
                   skrel_mp3_forward_fn forward, void* context, uint64_t* senttime) {
  const unsigned char* block = data;
  size_t size = len;
  size_t pos = 0;
  // A run of frame bytes is open from the first byte of every call.
  bool run_open = true;
  size_t run_start = 0;

  if (state->left > 0) {
    if (state->left > len) {
      state->left -= static_cast<uint32_t>(len);
      pos = len;
    } else {
      credit(state, senttime);
      pos = state->left;
      state->left = 0;
    }
  }

  std::unique_ptr<unsigned char, decltype(&free)> joined(nullptr, free);
  if (state->held > 0) {
    joined.reset(static_cast<unsigned char*>(malloc(static_cast<size_t>(state->held) + len)));
    if (!joined) return SKREL_ERR_MEMORY;
    memcpy(joined.get(), state->held_bytes, static_cast<size_t>(state->held));
    if (len > 0) memcpy(joined.get() + state->held, data, len);
    size = static_cast<size_t>(state->held) + len;
    block = joined.get();
    state->held = 0;
  }

  while (size - pos >= 4) {
    skrel_mp3_header h;
    if (block[pos] == 0xFF && skrel_mp3_check_header(read_be32(block + pos), &h)) {
      if (!run_open) {
        run_open = true;
        run_start = pos;
      }
      state->samples = h.samples;
      state->samplerate = h.samplerate;
      size_t frame = static_cast<size_t>(h.framesize);
      if (frame > size - pos) {
        state->left = static_cast<uint32_t>(frame - (size - pos));
        pos = size;
      } else {
        credit(state, senttime);
        pos += frame;
      }
    } else {
      if (run_open && pos > run_start && forward(context, block + run_start, pos - run_start) != 0)
        return SKREL_ERR_SOCKET;
      run_open = false;
      // The byte is dropped.  No header begins with a byte other than 0xFF,
      // so the scan may go straight to the next one, but never past the last
      // three bytes, which the tail keeps.
      const size_t limit = size - 3;
      const void* next = memchr(block + pos + 1, 0xFF, limit - (pos + 1));
      pos = next != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(next) - block)
                            : limit;
    }
  }

  size_t run_end = size;
  if (pos < size) {
    // One to three bytes that may begin a header wait for the next call.
    state->held = static_cast<int>(size - pos);
    memcpy(state->held_bytes, block + pos, size - pos);
    run_end = pos;
  }
  if (run_open && run_end > run_start &&
      forward(context, block + run_start, run_end - run_start) != 0)
    return SKREL_ERR_SOCKET;
  return SKREL_OK;
}

int skrel_mp3_open(skrel_t* self) {
  skrel_mp3_state* state = new (std::nothrow) skrel_mp3_state();
  if (state == nullptr) return SKREL_ERR_MEMORY;
  self->format_data = state;
  self->send = skrel_mp3_send;
  self->close = skrel_mp3_close;
  return SKREL_OK;
}

int skrel_mp3_send(skrel_t* self, const unsigned char* data, size_t len) {
  auto* state = static_cast<skrel_mp3_state*>(self->format_data);
  return skrel_record(self, skrel_mp3_scan(state, data, len, forward_raw, self, &self->senttime));
}

void skrel_mp3_close(skrel_t* self) {
  delete static_cast<skrel_mp3_state*>(self->format_data);
  self->format_data = nullptr;
}

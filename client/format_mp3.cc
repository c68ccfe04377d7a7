// The MP3 format plug-in: passes only valid MPEG audio layer III frames and
// credits each completed frame's duration to the handle's media time.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "client/skrel_internal.h"
#include "support/bytes.h"
#include "support/mpeg.h"
#include "support/scoped.h"

namespace {

constexpr int kLayer3 = 3;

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
  const mpeg_fields f = mpeg_split(word);
  const int layer = mpeg_layer(f.layer_bits);
  h->sync = static_cast<int>(f.sync);
  h->layer = layer - 1;
  h->version = mpeg_version(f.version_bits);
  h->error_protection = f.protection_bit == 0 ? 1 : 0;
  h->bitrate_index = static_cast<int>(f.bitrate_index);
  h->samplerate_index = static_cast<int>(f.samplerate_index);
  h->padding = static_cast<int>(f.padding);
  h->extension = static_cast<int>(f.extension);
  h->mode = static_cast<int>(f.mode);
  h->mode_extension = static_cast<int>(f.mode_extension);
  h->copyright = static_cast<int>(f.copyright);
  h->original = static_cast<int>(f.original);
  h->emphasis = static_cast<int>(f.emphasis);
  h->channels = mpeg_channels(f.mode);
  h->bitrate = mpeg_bitrate_kbps(h->version, layer, f.bitrate_index);
  h->samplerate = mpeg_samplerate_hz(h->version, f.samplerate_index);
  // Only layer III frames pass, so every header counts layer III's samples.
  h->samples = static_cast<int>(mpeg_samples(h->version, kLayer3));
  if (h->samplerate == 0) return h->samples;
  h->framesize = static_cast<int>(
      mpeg_frame_bytes(static_cast<uint32_t>(h->samples), static_cast<uint32_t>(h->bitrate),
                       static_cast<uint32_t>(h->samplerate), f.padding));
  return h->framesize;
}

int skrel_mp3_check_header(uint32_t word, skrel_mp3_header* h) {
  skrel_mp3_parse_header(h, word);
  // The version bits 01 are reserved: the parser files them under MPEG-2.5,
  // but no encoder writes them, so such a header is damaged data.
  return mpeg_synced(word) && mpeg_split(word).version_bits != kMpegVersionReserved &&
         h->layer == kLayer3 - 1 && h->bitrate != 0 && h->samplerate != 0;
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

  owned_ptr<unsigned char, free> joined;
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
    if (block[pos] == 0xFF && skrel_mp3_check_header(bytes_load_be32(block + pos), &h)) {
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

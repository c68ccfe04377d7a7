// The MP3 plug-in's frame scanner: the input is cut at places chosen from its
// own bytes and fed piece by piece.  What is forwarded must be whole valid
// frames (the last one possibly cut short), the same bytes and the same media
// time as a plain byte-by-byte scan of the whole input, and nothing else.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "client/skrel_internal.h"
#include "support/bytes.h"

namespace {

struct sink {
  std::string forwarded;
};

int collect(void* context, const unsigned char* data, size_t len) {
  if (len == 0) abort();  // runs are never empty
  static_cast<sink*>(context)->forwarded.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

uint32_t word_at(const std::string& s, size_t pos) {
  return bytes_load_be32(reinterpret_cast<const unsigned char*>(s.data()) + pos);
}

// The reference: every position tested in turn, frames taken whole or up to
// the end of the input.
void reference(const std::string& in, std::string* out, uint64_t* us) {
  size_t pos = 0;
  while (in.size() - pos >= 4) {
    skrel_mp3_header h;
    if (!skrel_mp3_check_header(word_at(in, pos), &h)) {
      ++pos;
      continue;
    }
    size_t frame = static_cast<size_t>(h.framesize);
    size_t take = frame < in.size() - pos ? frame : in.size() - pos;
    *out += in.substr(pos, take);
    if (take == frame) *us += skrel_mp3_frame_us(h.samples, h.samplerate);
    pos += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the cuts; the rest is the stream.
  uint32_t seed = static_cast<uint32_t>(data[0]) << 8 | data[1];
  std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  skrel_mp3_state state = {};
  uint64_t senttime = 0;
  sink s;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 600;
    if (piece > stream.size() - at) piece = stream.size() - at;
    int rc = skrel_mp3_scan(&state, reinterpret_cast<const unsigned char*>(stream.data()) + at,
                            piece, collect, &s, &senttime);
    if (rc != SKREL_OK) abort();
    if (state.held != 0 && state.left != 0) abort();
    if (state.held < 0 || state.held > 3) abort();
    at += piece;
  }

  std::string expected;
  uint64_t expected_us = 0;
  reference(stream, &expected, &expected_us);
  if (s.forwarded != expected || senttime != expected_us) abort();

  // Walk the forwarded bytes: frame after valid frame, only the last one
  // possibly short, and then by exactly the bytes the state still waits for.
  size_t pos = 0;
  while (pos < s.forwarded.size()) {
    skrel_mp3_header h;
    if (s.forwarded.size() - pos < 4 || !skrel_mp3_check_header(word_at(s.forwarded, pos), &h))
      abort();
    size_t frame = static_cast<size_t>(h.framesize);
    if (frame > s.forwarded.size() - pos) {
      if (state.left != frame - (s.forwarded.size() - pos)) abort();
      break;
    }
    pos += frame;
  }
  return 0;
}

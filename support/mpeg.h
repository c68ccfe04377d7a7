#ifndef BRAMLO_SUPPORT_MPEG_H
#define BRAMLO_SUPPORT_MPEG_H

#include <stdint.h>

#include <array>

/* The facts of an MPEG audio frame header, shared by every reader of frames:
 * its bit fields, the bitrate and sample-rate tables and the frame length.
 * Pure functions over a 32-bit header word (the four header bytes read
 * big-endian, the first in bits 31-24).  What a caller accepts (which layers,
 * which reserved values) and how it records a header stay the caller's. */

/* The bit fields of a header word, as stored. */
struct mpeg_fields {
  uint32_t sync;             /* bits 31-20 */
  uint32_t version_bits;     /* bits 20-19: 11 MPEG-1, 10 MPEG-2, 00 MPEG-2.5, 01 reserved */
  uint32_t layer_bits;       /* bits 18-17: 11 layer I, 10 layer II, 01 layer III, 00 reserved */
  uint32_t protection_bit;   /* bit 16: 0 when a CRC follows the header */
  uint32_t bitrate_index;    /* bits 15-12: 0 free format, 15 reserved */
  uint32_t samplerate_index; /* bits 11-10: 3 reserved */
  uint32_t padding;          /* bit 9 */
  uint32_t extension;        /* bit 8, the private bit */
  uint32_t mode;             /* bits 7-6: 0 stereo, 1 joint stereo, 2 dual channel, 3 mono */
  uint32_t mode_extension;   /* bits 5-4 */
  uint32_t copyright;        /* bit 3 */
  uint32_t original;         /* bit 2 */
  uint32_t emphasis;         /* bits 1-0: 2 reserved */
};

constexpr mpeg_fields mpeg_split(uint32_t word) {
  return {word >> 20 & 0xFFF, word >> 19 & 3, word >> 17 & 3, word >> 16 & 1, word >> 12 & 15,
          word >> 10 & 3,     word >> 9 & 1,  word >> 8 & 1,  word >> 6 & 3,  word >> 4 & 3,
          word >> 3 & 1,      word >> 2 & 1,  word & 3};
}

/* Whether the eleven sync bits (31-21) are all set; MPEG-2.5 headers have
 * bit 20 clear. */
constexpr bool mpeg_synced(uint32_t word) { return (word & 0xFFE00000u) == 0xFFE00000u; }

constexpr uint32_t kMpegVersionReserved = 1; /* version_bits 01 */
constexpr uint32_t kMpegLayerReserved = 0;   /* layer_bits 00 */

/* 0 MPEG-1 (bits 11), 1 MPEG-2 (bits 10), 2 MPEG-2.5 (bit 20 clear: bits 00,
 * and also the reserved 01). */
constexpr int mpeg_version(uint32_t version_bits) {
  return version_bits == 3 ? 0 : version_bits == 2 ? 1 : 2;
}

/* 1, 2 or 3 for layers I, II and III; 4 for the reserved bits 00. */
constexpr int mpeg_layer(uint32_t layer_bits) { return 4 - static_cast<int>(layer_bits & 3); }

namespace mpeg_detail {

/* kbit/s by table row (MPEG-1; the lower sample rates of MPEG-2 and
 * MPEG-2.5), layer (I, II, III) and bitrate index.  Index 0 (free format)
 * and index 15 hold 0. */
constexpr std::array<std::array<std::array<uint16_t, 16>, 3>, 2> kBitrates = {{
    {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}},
    {{{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}},
}};

/* Hz by version (MPEG-1, MPEG-2, MPEG-2.5) and sample-rate index; index 3
 * holds 0. */
constexpr std::array<std::array<uint32_t, 4>, 3> kSampleRates = {{
    {44100, 48000, 32000, 0},
    {22050, 24000, 16000, 0},
    {11025, 12000, 8000, 0},
}};

}  // namespace mpeg_detail

/* kbit/s for a version (0..2), layer (1..4) and bitrate index (0..15); 0 for
 * free format, index 15 and the reserved layer. */
constexpr int mpeg_bitrate_kbps(int version, int layer, uint32_t bitrate_index) {
  if (layer < 1 || layer > 3) return 0;
  return mpeg_detail::kBitrates[version == 0 ? 0 : 1][layer - 1][bitrate_index & 15];
}

/* Hz for a version (0..2) and sample-rate index (0..3); 0 for index 3. */
constexpr int mpeg_samplerate_hz(int version, uint32_t samplerate_index) {
  return static_cast<int>(mpeg_detail::kSampleRates[version][samplerate_index & 3]);
}

/* 1 for mode 3 (single channel), else 2. */
constexpr int mpeg_channels(uint32_t mode) { return mode == 3 ? 1 : 2; }

/* Samples per channel in one frame: 384 for layer I, 1152 for layer II and
 * for layer III of MPEG-1, 576 for layer III of the lower sample rates. */
constexpr uint32_t mpeg_samples(int version, int layer) {
  if (layer == 1) return 384;
  if (layer == 3 && version != 0) return 576;
  return 1152;
}

/* Bytes of a frame that carries samples at kbps and hz, in unsigned 32-bit
 * arithmetic with each division truncating, plus the padding byte; hz must not
 * be 0. */
constexpr uint32_t mpeg_frame_bytes(uint32_t samples, uint32_t kbps, uint32_t hz,
                                    uint32_t padding) {
  return samples * kbps * 1000 / hz / 8 + padding;
}

/* The length in bytes of the frame a header describes, 0 when the bitrate or
 * the sample rate is 0 (free format, reserved indices).  Layer I counts in
 * four-byte slots, its padding being one slot. */
constexpr uint32_t mpeg_frame_length(int version, int layer, uint32_t kbps, uint32_t hz,
                                     uint32_t padding) {
  if (kbps == 0 || hz == 0) return 0;
  if (layer == 1)
    return (mpeg_frame_bytes(mpeg_samples(version, 1) / 4, kbps, hz, 0) + padding) * 4;
  return mpeg_frame_bytes(mpeg_samples(version, layer), kbps, hz, padding);
}

static_assert(mpeg_synced(0xFFFB9064) && mpeg_synced(0xFFE00000) && !mpeg_synced(0xFFC00000));
static_assert(mpeg_split(0xFFFB9264).bitrate_index == 9 && mpeg_split(0xFFFB9264).padding == 1 &&
              mpeg_split(0xFFFB9264).mode == 1 && mpeg_split(0xFFFB9264).emphasis == 0);
static_assert(mpeg_version(3) == 0 && mpeg_version(2) == 1 && mpeg_version(0) == 2 &&
              mpeg_version(kMpegVersionReserved) == 2);
static_assert(mpeg_layer(3) == 1 && mpeg_layer(1) == 3 && mpeg_layer(kMpegLayerReserved) == 4);
static_assert(mpeg_bitrate_kbps(0, 3, 9) == 128 && mpeg_bitrate_kbps(1, 3, 8) == 64 &&
              mpeg_bitrate_kbps(2, 2, 14) == 160 && mpeg_bitrate_kbps(0, 1, 14) == 448);
static_assert(mpeg_bitrate_kbps(0, 3, 0) == 0 && mpeg_bitrate_kbps(0, 3, 15) == 0 &&
              mpeg_bitrate_kbps(0, 4, 9) == 0);
static_assert(mpeg_samplerate_hz(0, 0) == 44100 && mpeg_samplerate_hz(2, 1) == 12000 &&
              mpeg_samplerate_hz(1, 3) == 0);
static_assert(mpeg_frame_length(0, 3, 128, 44100, 0) == 417);
static_assert(mpeg_frame_length(0, 3, 128, 44100, 1) == 418);
static_assert(mpeg_frame_length(0, 3, 320, 32000, 0) == 1440);
static_assert(mpeg_frame_length(1, 3, 64, 22050, 0) == 208);
static_assert(mpeg_frame_length(0, 1, 32, 32000, 0) == 48);
static_assert(mpeg_frame_length(0, 1, 32, 44100, 1) == 36);
static_assert(mpeg_frame_length(1, 2, 64, 22050, 0) == 417);
static_assert(mpeg_frame_length(0, 3, 0, 44100, 1) == 0 && mpeg_frame_length(0, 3, 128, 0, 0) == 0);
static_assert(mpeg_frame_bytes(576, 64, 22050, 0) == 208);

#endif

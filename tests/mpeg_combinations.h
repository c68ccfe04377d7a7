#ifndef BRAMLO_TESTS_MPEG_COMBINATIONS_H
#define BRAMLO_TESTS_MPEG_COMBINATIONS_H

#include <stdint.h>

// The header word of one cell of the recorded header tables: the row's
// version bits, layer bits and sample-rate index, bitrate index at / 2 and
// padding at % 2; joint stereo, original and no CRC, bits that decide nothing
// there.
inline uint32_t mpeg_combination_word(uint32_t version_bits, uint32_t layer_bits,
                                      uint32_t rate_index, uint32_t at) {
  return 0xFFE10044 | version_bits << 19 | layer_bits << 17 | (at / 2) << 12 | rate_index << 10 |
         (at % 2) << 9;
}

#endif

#ifndef BRAMLO_SUPPORT_BYTES_H
#define BRAMLO_SUPPORT_BYTES_H

#include <stdint.h>

/* Loads of multi-byte numbers stored in a fixed byte order.  Pure; the bytes
 * need no alignment. */

/* The four bytes at p as a big-endian number: p[0] in bits 31-24. */
constexpr uint32_t bytes_load_be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

namespace bytes_detail {
constexpr unsigned char kSample[] = {0x12, 0x34, 0x56, 0x78};
constexpr unsigned char kHigh[] = {0xFF, 0x00, 0x00, 0x80};
}  // namespace bytes_detail
static_assert(bytes_load_be32(bytes_detail::kSample) == 0x12345678);
static_assert(bytes_load_be32(bytes_detail::kHigh) == 0xFF000080);

#endif

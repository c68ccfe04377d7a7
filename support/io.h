#ifndef BRAMLO_SUPPORT_IO_H
#define BRAMLO_SUPPORT_IO_H

#include <stddef.h>

/* Reading a wanted number of bytes from a source that may deliver fewer per
 * call (a pipe, a socket, a file cut short). */

/* Calls read_some(at, wanted), at being the first byte of buffer not yet
 * filled and wanted the bytes still missing, until count bytes have come or a
 * call gives 0 (the end) or less (a failure).  Gives the number of bytes that
 * came; read_some keeps its own rule for interrupted calls. */
template <typename Read>
size_t io_read_fully(unsigned char* buffer, size_t count, Read read_some) {
  size_t got = 0;
  while (got < count) {
    const auto n = read_some(buffer + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

#endif

#ifndef BRAMLO_FUZZ_FUZZ_INPUT_H
#define BRAMLO_FUZZ_FUZZ_INPUT_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

// Input of the reader harnesses: a descriptor positioned at the start of the
// bytes, either a memory file (seekable, like a file on disk) or a pipe (like
// standard input), or -1.  A pipe is filled before reading starts, so it holds
// at most what the pipe can take; the rest of a longer input is left out.
inline int fuzz_input_fd(bool pipe_input, const uint8_t* data, size_t size) {
  const auto write_all = [](int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  if (!pipe_input) {
    int fd = memfd_create("fuzz-input", 0);
    if (fd < 0) return -1;
    if (!write_all(fd, data, size) || lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  const bool ok = capacity > 0 && write_all(fds[1], data, std::min<size_t>(size, capacity));
  close(fds[1]);
  if (!ok) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

#endif

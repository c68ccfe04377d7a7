// The Ogg Vorbis reader on arbitrary input, opened the way the input opener
// does it: the first read of at most 4096 bytes is handed over as the
// decoder's first data, the rest comes through the descriptor.  The first
// byte chooses a seekable memory file or a pipe.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "stream/input.h"
#include "stream/vorbis.h"

namespace {

int16_t left[kBramloPcmSamples];
int16_t right[kBramloPcmSamples];

// A descriptor positioned at the start of data; -1 on failure.
int make_source(bool pipe_mode, const uint8_t* data, size_t size) {
  if (!pipe_mode) {
    int fd = memfd_create("vorbis-fuzz", 0);
    if (fd < 0) return -1;
    if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Everything is written before reading starts, so it must fit the pipe.
  fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  ssize_t written = size == 0 ? 0 : write(fds[1], data, size);
  close(fds[1]);
  if (written != static_cast<ssize_t>(size)) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

}  // namespace

// libvorbisfile 1.3.7 does not free its list of serial numbers when the scan
// of a seekable file's links fails half-way (plain ov_open on the same bytes
// loses the same blocks).  Those leaks are the library's; the reader's own
// paths are checked for leaks by the sanitizer build of the unit tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  bool pipe_mode = (data[0] & 1) != 0;
  int fd = make_source(pipe_mode, data + 1, size - 1);
  if (fd < 0) return 0;

  bramlo_input_t input{};
  input.fd = fd;
  input.channels = 2;
  unsigned char head[4096];
  ssize_t got = read(fd, head, sizeof head);
  if (got <= 0) {
    close(fd);
    return 0;
  }
  if (bramlo_vorbis_open(&input, head, static_cast<int>(got)) != 0) return 0;
  while (input.readpcm(&input, kBramloPcmBytes, left, right) > 0) {
  }
  input.close(&input);
  return 0;
}

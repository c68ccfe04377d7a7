// The Ogg Vorbis reader on arbitrary input, opened the way the input opener
// does it: the first read of at most 4096 bytes is handed over as the
// decoder's first data, the rest comes through the descriptor.  The first
// byte chooses a seekable memory file or a pipe.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "fuzz/fuzz_input.h"
#include "stream/input.h"
#include "stream/vorbis.h"

namespace {

int16_t left[kBramloPcmSamples];
int16_t right[kBramloPcmSamples];

}  // namespace

// libvorbisfile 1.3.7 does not free its list of serial numbers when the scan
// of a seekable file's links fails half-way (plain ov_open on the same bytes
// loses the same blocks).  Those leaks are the library's; the reader's own
// paths are checked for leaks by the sanitizer build of the unit tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  bool pipe_mode = (data[0] & 1) != 0;
  int fd = fuzz_input_fd(pipe_mode, data + 1, size - 1);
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

// Opens the input as the engine does, from a memory file (seekable, so the
// ID3v1 tag and the end trimming are read) or from a pipe (the first byte of
// the input chooses), then reads it raw to the end or decodes it.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "app/config.h"
#include "fuzz/fuzz_input.h"
#include "stream/mp3.h"
#include "stream/reencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bramlo_config.background = 1;  // no log lines on standard output
  const uint8_t mode = data[0];
  int fd = fuzz_input_fd(mode & 1, data + 1, size - 1);
  if (fd < 0) return 0;

  bramlo_input_t input{};
  input.fd = fd;
  input.channels = 2;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end >= 0) {
    input.filesize = static_cast<uint32_t>(end);
    lseek(fd, 0, SEEK_SET);
  }
  unsigned char first[4096];
  ssize_t n = read(fd, first, sizeof first);
  if (n <= 0 || bramlo_mp3_open(&input, first, static_cast<int>(n)) != 0) {
    close(fd);
    return 0;
  }
  if (mode & 2) {
    static int16_t left[kBramloPcmSamples], right[kBramloPcmSamples];
    bramlo_reencode_reset(&input);
    while (input.readpcm(&input, kBramloPcmBytes, left, right) > 0) {
    }
  } else {
    unsigned char chunk[4096];
    while (input.read(&input, chunk, static_cast<int>(sizeof chunk)) > 0) {
    }
  }
  input.close(&input);
  return 0;
}

// Opens the input as the engine does, from a memory file (seekable, so the
// ID3v1 tag and the end trimming are read) or from a pipe (the first byte of
// the input chooses), then reads it raw to the end or decodes it.  With bit 2
// of the first byte it is read raw twice, in reads of 4096 bytes and in reads
// of 1 to 32 bytes (bits 3-7), and the two must give the same bytes: what the
// reader hands out may not depend on how much each read asks for.  The opener's
// first read then takes only 64 bytes, as it may from a pipe, so that most of
// the input comes from reads of the descriptor.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <vector>

#include "app/config.h"
#include "fuzz/fuzz_input.h"
#include "stream/mp3.h"
#include "stream/reencode.h"

namespace {

// Opens the bytes as an input of the engine; false when they are not MPEG
// audio (nothing is left open then).
bool open_input(bool pipe_input, const uint8_t* data, size_t size, size_t first_read,
                bramlo_input_t* input) {
  int fd = fuzz_input_fd(pipe_input, data, size);
  if (fd < 0) return false;
  *input = bramlo_input_t{};
  input->fd = fd;
  input->channels = 2;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end >= 0) {
    input->filesize = static_cast<uint32_t>(end);
    lseek(fd, 0, SEEK_SET);
  }
  unsigned char first[4096];
  ssize_t n = read(fd, first, first_read);
  if (n <= 0 || bramlo_mp3_open(input, first, static_cast<int>(n)) != 0) {
    close(fd);
    return false;
  }
  return true;
}

// Everything the raw read hands out in reads of count bytes.  A read never
// gives more than asked for, and the end stays the end.
std::vector<unsigned char> read_raw(bramlo_input_t* input, int count) {
  std::vector<unsigned char> out;
  unsigned char chunk[4096];
  int n;
  while ((n = input->read(input, chunk, count)) > 0) {
    if (n > count) __builtin_trap();
    out.insert(out.end(), chunk, chunk + n);
  }
  if (n == 0 && input->read(input, chunk, count) != 0) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bramlo_config.background = 1;  // no log lines on standard output
  const uint8_t mode = data[0];
  const bool pipe_input = (mode & 1) != 0;
  const size_t first_read = (mode & 4) != 0 ? 64 : 4096;
  bramlo_input_t input;
  if (!open_input(pipe_input, data + 1, size - 1, first_read, &input)) return 0;
  if (mode & 2) {
    static int16_t left[kBramloPcmSamples], right[kBramloPcmSamples];
    bramlo_reencode_reset(&input);
    while (input.readpcm(&input, kBramloPcmBytes, left, right) > 0) {
    }
    input.close(&input);
    return 0;
  }
  const std::vector<unsigned char> whole = read_raw(&input, 4096);
  input.close(&input);
  if ((mode & 4) != 0 && open_input(pipe_input, data + 1, size - 1, first_read, &input)) {
    const std::vector<unsigned char> pieces = read_raw(&input, 1 + (mode >> 3));
    input.close(&input);
    if (pieces != whole) __builtin_trap();
  }
  return 0;
}

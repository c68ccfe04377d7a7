// The floor under re-encoding: decodes an MP3 file with LAME's decoder (the call under its
// lame_decode) and encodes it again with LAME at the given bitrate, in a tight loop with the same
// chunk size and encoder settings as bramlo, and prints the CPU seconds (user and system) that
// took.  With PAUSE_MS the chunks keep a real-time cadence instead: the work on chunk k starts
// k * PAUSE_MS after the first (the play time of a chunk: 256 for 4096 bytes at 128 kbit/s), and
// the loop sleeps in between as a paced stream does.
//
//   bramlo-floor INPUT.mp3 KBPS [PAUSE_MS]
#include <errno.h>
#include <lame/lame.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "support/scoped.h"
#include "support/timing.h"

namespace {

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bramlo-floor INPUT.mp3 KBPS [PAUSE_MS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> mp3((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  if (mp3.empty()) {
    std::fprintf(stderr, "bramlo-floor: cannot read %s\n", argv[1]);
    return 1;
  }
  constexpr int kChunk = 4096;
  constexpr int kPcm = 184320;
  std::vector<short> left(kPcm), right(kPcm);
  std::vector<unsigned char> out(kPcm * 5 / 4 + 7200);

  const long pause_ms = argc == 4 ? std::atol(argv[3]) : 0;
  uint64_t due_ns = timing_monotonic_ns();
  const double start = cpu_seconds();
  hip_t decoder = hip_decode_init();
  if (decoder == nullptr) return 1;
  owned_ptr<lame_global_flags, lame_close> enc;
  for (size_t pos = 0; pos < mp3.size(); pos += kChunk) {
    const int len = static_cast<int>(std::min<size_t>(kChunk, mp3.size() - pos));
    mp3data_struct info = {};
    const int n = hip_decode_headers(decoder, const_cast<unsigned char*>(mp3.data() + pos), len,
                                     left.data(), right.data(), &info);
    if (n > 0) {
      if (!enc) {
        enc.reset(lame_init());
        lame_set_in_samplerate(enc.get(), info.samplerate);
        lame_set_brate(enc.get(), std::atoi(argv[2]));
        lame_set_original(enc.get(), 0);
        if (lame_init_params(enc.get()) < 0) return 1;
      }
      if (lame_encode_buffer(enc.get(), left.data(), right.data(), n, out.data(),
                             static_cast<int>(out.size())) < 0) {
        return 1;
      }
    }
    // Every chunk takes its play time, also one that decoded to nothing yet (its frames come out
    // with the next chunk's).
    if (pause_ms > 0) {
      due_ns += static_cast<uint64_t>(pause_ms) * 1000000;
      const struct timespec due = {static_cast<time_t>(due_ns / 1000000000),
                                   static_cast<long>(due_ns % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
    }
  }
  if (enc) lame_encode_flush_nogap(enc.get(), out.data(), static_cast<int>(out.size()));
  hip_decode_exit(decoder);
  std::printf("%.6f\n", cpu_seconds() - start);
  return 0;
}

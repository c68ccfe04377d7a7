// Writes a short MP3 test track: a two-tone chord encoded with LAME.
//
//   bramlo-sample OUTPUT [SECONDS [KBPS [RATE [CHANNELS [vbr]]]]]
//
// Defaults: 2 seconds, 128 kbit/s, 44100 Hz, 2 channels, constant bitrate.
// With "vbr" the bitrate is ignored and the track is encoded at variable
// bitrate.  The file starts with the encoder's Info (or Xing) frame.
#include <lame/lame.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/scoped.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: bramlo-sample OUTPUT [SECONDS [KBPS [RATE [CHANNELS [vbr]]]]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 7) return usage();
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int kbps = argc > 3 ? std::atoi(argv[3]) : 128;
  const int rate = argc > 4 ? std::atoi(argv[4]) : 44100;
  const int channels = argc > 5 ? std::atoi(argv[5]) : 2;
  const bool vbr = argc > 6 && std::strcmp(argv[6], "vbr") == 0;
  if (seconds <= 0 || (!vbr && kbps <= 0) || rate <= 0 || (channels != 1 && channels != 2))
    return usage();

  owned_ptr<lame_global_flags, lame_close> lame(lame_init());
  if (!lame) return 1;
  lame_set_in_samplerate(lame.get(), rate);
  lame_set_out_samplerate(lame.get(), rate);
  lame_set_num_channels(lame.get(), channels);
  lame_set_mode(lame.get(), channels == 1 ? MONO : JOINT_STEREO);
  if (vbr) {
    lame_set_VBR(lame.get(), vbr_default);
    lame_set_VBR_quality(lame.get(), 4);
  } else {
    lame_set_brate(lame.get(), kbps);
  }
  lame_set_quality(lame.get(), 7);
  if (lame_init_params(lame.get()) < 0) {
    std::fprintf(stderr, "bramlo-sample: the encoder refuses these settings\n");
    return 1;
  }

  owned_ptr<FILE, std::fclose> out(std::fopen(argv[1], "w+b"));
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const long total = static_cast<long>(seconds * rate);
  constexpr int kBlock = 1152 * 4;
  std::vector<short> left(kBlock), right(kBlock);
  std::vector<unsigned char> mp3(kBlock * 5 / 4 + 7200);
  for (long done = 0; done < total;) {
    const int n = static_cast<int>(std::min<long>(kBlock, total - done));
    for (int i = 0; i < n; i++) {
      const double t = static_cast<double>(done + i) / rate;
      left[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * t));
      right[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 660 * t));
    }
    const int bytes = lame_encode_buffer(lame.get(), left.data(), right.data(), n, mp3.data(),
                                         static_cast<int>(mp3.size()));
    if (bytes < 0) return 1;
    std::fwrite(mp3.data(), 1, static_cast<size_t>(bytes), out.get());
    done += n;
  }
  const int bytes = lame_encode_flush(lame.get(), mp3.data(), static_cast<int>(mp3.size()));
  if (bytes > 0) std::fwrite(mp3.data(), 1, static_cast<size_t>(bytes), out.get());
  // The first frame was reserved for the Info tag; fill it in now.
  const size_t tag = lame_get_lametag_frame(lame.get(), mp3.data(), mp3.size());
  if (tag > 0 && tag <= mp3.size()) {
    std::fseek(out.get(), 0, SEEK_SET);
    std::fwrite(mp3.data(), 1, tag, out.get());
  }
  if (std::fflush(out.get()) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

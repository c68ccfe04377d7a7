// Small fixtures shared by the tests of libskrel.
#ifndef BRAMLO_TESTS_SKREL_FIXTURES_H
#define BRAMLO_TESTS_SKREL_FIXTURES_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "client/skrel_internal.h"

// One MPEG-1 layer III frame: a stereo header with the given bitrate and
// sample-rate indexes, then zero bytes up to the frame's length.  Index 9 at
// 44100 Hz is 128 kbit/s, 417 bytes (418 padded).
inline std::string mp3_frame(int bitrate_index = 9, int samplerate_index = 0, bool padded = false) {
  uint32_t word = 0xFFFB0000u | static_cast<uint32_t>(bitrate_index) << 12 |
                  static_cast<uint32_t>(samplerate_index) << 10 | (padded ? 1u << 9 : 0u);
  skrel_mp3_header h;
  skrel_mp3_parse_header(&h, word);
  std::string frame(static_cast<size_t>(h.framesize), '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(word >> (24 - 8 * i) & 0xff);
  return frame;
}

inline std::string mp3_frames(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += mp3_frame();
  return out;
}

inline const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Lowers libskrel's no-progress bound for the object's life, so that a case
// that waits the bound out takes half a second instead of 10 s; the real bound
// is proven on the binary end to end.
struct lowered_io_bound {
  static constexpr uint64_t kMs = 500;
  lowered_io_bound() {
    EXPECT_EQ(kSkrelIoTimeoutMs, skrel_io_bound_ms());  // the default, 10 s exactly
    skrel_set_io_bound_ms_for_tests(kMs);
  }
  ~lowered_io_bound() { skrel_set_io_bound_ms_for_tests(0); }
  lowered_io_bound(const lowered_io_bound&) = delete;
  lowered_io_bound& operator=(const lowered_io_bound&) = delete;
};

// A handle that counts as logged in over one end of a local socket pair; the
// test holds the other end in peer.  The MP3 plug-in is open when asked for.
struct paired_handle {
  skrel_t* handle = nullptr;
  int peer = -1;

  explicit paired_handle(bool nonblocking = false, bool mp3 = true, int send_buffer = 0) {
    signal(SIGPIPE, SIG_IGN);  // as the program does; a closed peer gives EPIPE
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    if (send_buffer > 0)
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    handle = skrel_new();
    skrel_set_nonblocking(handle, nonblocking ? 1 : 0);
    handle->socket = fds[0];
    handle->state = SKREL_STATE_CONNECTED;
    if (mp3) skrel_mp3_open(handle);
    peer = fds[1];
  }
  ~paired_handle() {
    if (handle != nullptr && handle->state != SKREL_STATE_UNCONNECTED) skrel_close(handle);
    skrel_free(handle);
    if (peer >= 0) close(peer);
  }
  paired_handle(const paired_handle&) = delete;
  paired_handle& operator=(const paired_handle&) = delete;

  // Reads what the handle wrote until want bytes have arrived or nothing
  // more comes for a moment.
  std::string drain(size_t want) {
    std::string out;
    char buffer[65536];
    while (out.size() < want) {
      struct timeval tv = {1, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = read(peer, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

#endif

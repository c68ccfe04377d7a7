// The floor under a pass-through mount: logs in once to a server on 127.0.0.1 with an HTTP
// SOURCE request, then sends an MP3 file in 4096-byte chunks and does for each only what any
// sender must: one read from the file, a sleep until the chunk is due, one write to the socket.
// It prints the CPU seconds (user and system) of that loop, from the first chunk to the last.
//
// A chunk is due when the wall clock since the first write has reached the media time of the
// MPEG audio frames completed in the chunks before it, each frame counted for its samples at its
// sample rate and times truncated to whole milliseconds: the clock that bramlo's pacing keeps.
// The frame times are worked out before the loop, from a scan of the frame headers, so that
// the loop holds nothing else.
//
//   bramlo-passfloor PORT MOUNT INPUT.mp3
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/mpeg.h"

namespace {

constexpr size_t kChunk = 4096;

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The length and the samples of the MPEG layer III frame whose header is h, or 0.
size_t frame_length(const unsigned char* h, int* samples, int* rate) {
  const uint32_t word = bytes_load_be32(h);
  if (!mpeg_synced(word)) return 0;
  const mpeg_fields f = mpeg_split(word);
  if (f.version_bits == kMpegVersionReserved || mpeg_layer(f.layer_bits) != 3) return 0;
  const int version = mpeg_version(f.version_bits);
  const int kbps = mpeg_bitrate_kbps(version, 3, f.bitrate_index);
  *rate = mpeg_samplerate_hz(version, f.samplerate_index);
  if (kbps == 0 || *rate == 0) return 0;
  *samples = static_cast<int>(mpeg_samples(version, 3));
  return mpeg_frame_bytes(static_cast<uint32_t>(*samples), static_cast<uint32_t>(kbps),
                          static_cast<uint32_t>(*rate), f.padding);
}

// due[k]: the milliseconds after the first write at which chunk k of the file goes out.
std::vector<int64_t> schedule(FILE* f) {
  std::fseek(f, 0, SEEK_END);
  const size_t size = static_cast<size_t>(std::ftell(f));
  std::vector<int64_t> due(size / kChunk + 1, 0);
  uint64_t media_us = 0;
  size_t pos = 0;
  size_t next_chunk = 1;
  unsigned char h[4];
  while (std::fseek(f, static_cast<long>(pos), SEEK_SET) == 0 && std::fread(h, 1, 4, f) == 4) {
    int samples = 0;
    int rate = 0;
    const size_t length = frame_length(h, &samples, &rate);
    if (length == 0) {
      pos++;
      continue;
    }
    if (pos + length > size) break;
    pos += length;
    // The frame completes in the chunk that holds its last byte; every chunk after that one
    // waits for it.
    while (next_chunk * kChunk < pos && next_chunk < due.size())
      due[next_chunk++] = static_cast<int64_t>(media_us / 1000);
    media_us += static_cast<uint64_t>(1.0 / rate * samples * 1000000.0);
  }
  while (next_chunk < due.size()) due[next_chunk++] = static_cast<int64_t>(media_us / 1000);
  return due;
}

// Connects to 127.0.0.1:port and logs in to mount; the socket, or -1.
int login(int port, const char* mount) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const std::string request = std::string("SOURCE ") + mount +
                              " HTTP/1.0\r\n"
                              "Authorization: Basic c291cmNlOmJlbmNo\r\n"
                              "Content-Type: audio/mpeg\r\n\r\n";
  std::string reply;
  char c;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  while (reply.find("\n\n") == std::string::npos && reply.find("\n\r\n") == std::string::npos &&
         read(fd, &c, 1) == 1)
    reply += c;
  if (reply.compare(0, 9, "HTTP/1.0 ") != 0 && reply.compare(0, 9, "HTTP/1.1 ") != 0) {
    close(fd);
    return -1;
  }
  if (reply.size() < 10 || reply[9] != '2') {
    close(fd);
    return -1;
  }
  return fd;
}

void add_ms(struct timespec* t, int64_t ms) {
  t->tv_sec += static_cast<time_t>(ms / 1000);
  t->tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (t->tv_nsec >= 1000000000) {
    t->tv_sec++;
    t->tv_nsec -= 1000000000;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bramlo-passfloor PORT MOUNT INPUT.mp3\n");
    return 2;
  }
  FILE* scan = std::fopen(argv[3], "rb");
  if (scan == nullptr) {
    std::fprintf(stderr, "bramlo-passfloor: cannot read %s\n", argv[3]);
    return 1;
  }
  const std::vector<int64_t> due = schedule(scan);
  std::fclose(scan);

  const int input = open(argv[3], O_RDONLY);
  const int sock = login(std::atoi(argv[1]), argv[2]);
  if (input < 0 || sock < 0) {
    std::fprintf(stderr, "bramlo-passfloor: cannot open %s or log in to port %s\n", argv[3],
                 argv[1]);
    return 1;
  }

  unsigned char chunk[kChunk];
  struct timespec start;
  const double cpu_start = cpu_seconds();
  for (size_t k = 0;; k++) {
    const ssize_t n = read(input, chunk, sizeof chunk);
    if (n <= 0) break;
    if (k == 0) {
      clock_gettime(CLOCK_MONOTONIC, &start);
    } else {
      struct timespec at = start;
      add_ms(&at, due[k]);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(sock, chunk + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::perror("bramlo-passfloor: write");
        return 1;
      }
      done += w;
    }
  }
  std::printf("%.6f\n", cpu_seconds() - cpu_start);
  close(sock);
  close(input);
  return 0;
}

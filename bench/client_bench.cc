// libskrel's send path: the MP3 plug-in's throughput over a loopback TCP
// connection whose far end a reader thread drains, and the cost of one
// skrel_send call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "client/skrel_internal.h"

namespace {

constexpr size_t kPiece = 4096;

// 128 kbit/s, 44100 Hz frames, alternately unpadded and padded, with a
// payload that holds no sync pattern.
std::string valid_stream(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    bool padded = i % 2 == 1;
    std::string frame(padded ? 418 : 417, '\x55');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = padded ? '\x92' : '\x90';
    frame[3] = '\x00';
    out += frame;
  }
  return out;
}

std::string random_stream(size_t bytes) {
  std::mt19937 rng(42);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A handle logged in (as far as the send path can tell) over a loopback TCP
// connection; a thread reads and discards everything that arrives.
class loopback {
 public:
  loopback() {
    signal(SIGPIPE, SIG_IGN);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(server, 1);
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    reader_fd_ = accept(server, nullptr, nullptr);
    close(server);
    reader_ = std::thread([this] {
      char sink[1 << 16];
      while (read(reader_fd_, sink, sizeof sink) > 0) {
      }
    });
    handle = skrel_new();
    handle->socket = client;
    handle->state = SKREL_STATE_CONNECTED;
    skrel_mp3_open(handle);
  }
  ~loopback() {
    skrel_close(handle);  // the reader sees the end of the stream
    reader_.join();
    close(reader_fd_);
    skrel_free(handle);
  }
  skrel_t* handle;

 private:
  int reader_fd_;
  std::thread reader_;
};

void send_in_pieces(benchmark::State& state, const std::string& stream) {
  loopback link;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(stream.data());
  size_t at = 0;
  for (auto _ : state) {
    if (at + kPiece > stream.size()) at = 0;
    if (skrel_send(link.handle, data + at, kPiece) != SKREL_OK) state.SkipWithError("send failed");
    at += kPiece;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}

void BM_Mp3ValidFrames(benchmark::State& state) { send_in_pieces(state, valid_stream(1 << 22)); }
BENCHMARK(BM_Mp3ValidFrames);

void BM_Mp3RandomBytes(benchmark::State& state) { send_in_pieces(state, random_stream(1 << 22)); }
BENCHMARK(BM_Mp3RandomBytes);

// The cost of one call for a few sizes of piece (1 byte, one frame, 4096).
void BM_SendCall(benchmark::State& state) {
  loopback link;
  const size_t piece = static_cast<size_t>(state.range(0));
  std::string stream = valid_stream(1 << 22);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(stream.data());
  size_t at = 0;
  for (auto _ : state) {
    if (at + piece > stream.size()) at = 0;
    benchmark::DoNotOptimize(skrel_send(link.handle, data + at, piece));
    at += piece;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendCall)->Arg(1)->Arg(417)->Arg(4096);

// The frame scanner alone, without a socket.
void BM_Mp3ScanOnly(benchmark::State& state) {
  std::string stream = state.range(0) != 0 ? valid_stream(1 << 22) : random_stream(1 << 22);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(stream.data());
  skrel_mp3_state scan = {};
  uint64_t senttime = 0;
  auto discard = [](void*, const unsigned char*, size_t) { return 0; };
  size_t at = 0;
  for (auto _ : state) {
    if (at + kPiece > stream.size()) at = 0;
    skrel_mp3_scan(&scan, data + at, kPiece, discard, nullptr, &senttime);
    at += kPiece;
  }
  benchmark::DoNotOptimize(senttime);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_Mp3ScanOnly)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();

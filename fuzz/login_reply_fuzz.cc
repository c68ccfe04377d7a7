// The login response reader and its checks.  The input is the server's reply
// (after a first byte that picks the protocol); it arrives over a local
// socket in pieces of up to 1024 bytes, and the server closes once it has
// sent everything.  The reader must say complete exactly when a blank line
// has arrived, refuse a head that reaches the bound, report the close as a
// socket error, keep the bytes in order, and the checks must judge whatever
// arrived as the plain judgements do.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "client/skrel_internal.h"

namespace {

// Whether bytes hold two line feeds separated by nothing but carriage returns.
bool has_blank_line(const std::string& bytes) {
  int newlines = 0;
  for (char c : bytes) {
    if (c == '\n') {
      if (++newlines == 2) return true;
    } else if (c != '\r') {
      newlines = 0;
    }
  }
  return false;
}

std::string queued(const skrel_queue& q) {
  unsigned char* block = nullptr;
  int64_t n = skrel_queue_collect(q.head, &block);
  std::string out(reinterpret_cast<char*>(block), n > 0 ? static_cast<size_t>(n) : 0);
  free(block);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned protocol = data[0] % 3;
  const char* reply = reinterpret_cast<const char*>(data) + 1;
  const size_t len = size - 1;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  skrel_t* handle = skrel_new();
  skrel_set_protocol(handle, protocol);
  skrel_set_mount(handle, "/fuzz");
  handle->socket = fds[0];
  handle->state = SKREL_STATE_RESPONSE_PENDING;

  uint32_t seed = static_cast<uint32_t>(len) * 2654435761u;
  size_t at = 0;
  int rc = SKREL_ERR_BUSY;
  bool closed = false;
  while (rc == SKREL_ERR_BUSY) {
    if (at < len) {
      seed = seed * 1103515245u + 12345u;
      size_t piece = 1 + (seed >> 16) % kSkrelResponseChunk;
      if (piece > len - at) piece = len - at;
      if (write(fds[1], reply + at, piece) != static_cast<ssize_t>(piece)) abort();
      at += piece;
    }
    if (at == len && !closed) {
      close(fds[1]);
      closed = true;
    }
    rc = skrel_read_response(handle);
  }

  const std::string got = queued(handle->rqueue);
  if (got.size() > kSkrelMaxResponse || std::string(reply, got.size()) != got) abort();
  if (has_blank_line(got)) {
    // Complete at the read that brought the blank line, not before or after.
    if (rc != SKREL_OK) abort();
  } else if (got.size() == kSkrelMaxResponse) {
    if (rc != SKREL_ERR_LOGIN) abort();
  } else if (rc != SKREL_ERR_SOCKET || got.size() != len) {
    abort();  // the server's close before a blank line
  }

  if (rc == SKREL_OK) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(got.data());
    int verdict = protocol == SKREL_PROTOCOL_HTTP
                      ? skrel_judge_http_response(bytes, got.size(), "/fuzz")
                      : skrel_judge_ok_response(bytes, got.size());
    if (skrel_check_response(handle) != verdict) abort();
    if (handle->rqueue.len != 0 || handle->rqueue.head != nullptr) abort();
    if (protocol != SKREL_PROTOCOL_HTTP &&
        (verdict == SKREL_OK) != (memmem(got.data(), got.size(), "OK", 2) != nullptr))
      abort();
  }
  skrel_drop_connection(handle);
  skrel_free(handle);
  if (!closed) close(fds[1]);
  return 0;
}

// The login response reader and its checks: the input arrives in pieces of
// up to 1024 bytes, as the socket reads deliver it, into a handle's read
// queue.  Completeness must agree with a plain scan of the bytes, the queue
// must stay within its bound, and both judgements must run on whatever
// arrived without crashing.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned protocol = data[0] % 3;
  const unsigned char* reply = data + 1;
  size_t len = size - 1;

  skrel_t* handle = skrel_new();
  if (handle == nullptr) return 0;
  skrel_set_protocol(handle, protocol);
  skrel_set_mount(handle, "/fuzz");

  std::string received;
  bool complete = false;
  uint32_t seed = static_cast<uint32_t>(len);
  size_t at = 0;
  while (at < len && !complete && handle->rqueue.len < kSkrelMaxResponse) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % kSkrelResponseChunk;
    if (piece > len - at) piece = len - at;
    if (piece > kSkrelMaxResponse - handle->rqueue.len)
      piece = kSkrelMaxResponse - handle->rqueue.len;
    if (skrel_queue_append(&handle->rqueue, reply + at, piece) != SKREL_OK) abort();
    received.append(reinterpret_cast<const char*>(reply) + at, piece);
    at += piece;
    complete = skrel_response_complete(&handle->rqueue) != 0;
    if (complete != has_blank_line(received)) abort();
  }
  if (handle->rqueue.len != received.size() || received.size() > kSkrelMaxResponse) abort();

  // The handle-level check collects and empties the queue; its verdict must
  // match the judgement of the same bytes.
  int verdict =
      received.empty() ? SKREL_ERR_MEMORY
      : protocol == SKREL_PROTOCOL_HTTP
          ? skrel_judge_http_response(reinterpret_cast<const unsigned char*>(received.data()),
                                      received.size(), "/fuzz")
          : skrel_judge_ok_response(reinterpret_cast<const unsigned char*>(received.data()),
                                    received.size());
  int checked = skrel_check_response(handle);
  if (checked != verdict) abort();
  if (checked != SKREL_OK && checked != SKREL_ERR_LOGIN && checked != SKREL_ERR_MEMORY) abort();
  if (handle->rqueue.len != 0 || handle->rqueue.head != nullptr) abort();
  if (protocol != SKREL_PROTOCOL_HTTP &&
      (checked == SKREL_OK) != (memmem(received.data(), received.size(), "OK", 2) != nullptr))
    abort();
  skrel_free(handle);
  return 0;
}

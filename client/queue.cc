// Byte queues, the send path and pacing.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "client/skrel_internal.h"
#include "support/sock.h"
#include "support/text.h"
#include "support/timing.h"

namespace {

// Pacing sleeps are cut into slices no longer than this, so that a stop
// signalled just before a sleep began still ends it soon.  It is longer than
// the play time of one 4096-byte chunk at 128 kbit/s, so the usual wait is one
// sleep and one wake-up.
constexpr int64_t kPaceSliceMs = 500;

// The deadline of a wait for room in the socket.  A blocking login has one
// deadline for its whole exchange; otherwise the socket may go 10 s without
// taking a byte, counted from the first refusal since the last progress.
uint64_t write_deadline(skrel_t* self, uint64_t now) {
  if (!self->nonblocking && self->state != SKREL_STATE_CONNECTED) return self->login_deadline;
  if (self->stall_since == 0) self->stall_since = now;
  return self->stall_since + skrel_io_bound_ms();
}

}  // namespace

int skrel_queue_append(skrel_queue* queue, const unsigned char* data, size_t len) {
  if (len == 0) return SKREL_OK;
  if (queue->len == 0) {
    queue->head = new (std::nothrow) skrel_buffer();
    if (queue->head == nullptr) return SKREL_ERR_MEMORY;
  }
  skrel_buffer* last = queue->head;
  while (last->next != nullptr) last = last->next;
  while (len > 0) {
    if (last->len == kSkrelBufferSize) {
      skrel_buffer* fresh = new (std::nothrow) skrel_buffer();
      if (fresh == nullptr) return SKREL_ERR_MEMORY;
      fresh->prev = last;
      last->next = fresh;
      last = fresh;
    }
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(kSkrelBufferSize - last->len, len));
    memcpy(last->data + last->len, data, n);
    last->len += n;
    queue->len += n;
    data += n;
    len -= n;
  }
  return SKREL_OK;
}

int skrel_queue_printf(skrel_t* self, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const text_format text(format, args);
  va_end(args);
  self->error = SKREL_OK;
  int rc = SKREL_OK;
  if (text.length() == TEXT_FORMAT_NO_MEMORY) {
    rc = SKREL_ERR_MEMORY;
  } else if (text.length() > 0) {
    rc = skrel_queue_append(&self->wqueue, reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<size_t>(text.length()));
  }
  return skrel_record(self, rc);
}

int64_t skrel_queue_collect(const skrel_buffer* head, unsigned char** out) {
  *out = nullptr;
  size_t total = 0;
  for (const skrel_buffer* b = head; b != nullptr; b = b->next) total += b->len;
  if (total == 0) return 0;
  unsigned char* block = static_cast<unsigned char*>(malloc(total));
  if (block == nullptr) return SKREL_ERR_MEMORY;
  size_t at = 0;
  for (const skrel_buffer* b = head; b != nullptr; b = b->next) {
    memcpy(block + at, b->data, b->len);
    at += b->len;
  }
  *out = block;
  return static_cast<int64_t>(total);
}

void skrel_queue_free(skrel_queue* queue) {
  skrel_buffer* b = queue->head;
  while (b != nullptr) {
    skrel_buffer* next = b->next;
    delete b;
    b = next;
  }
  queue->head = nullptr;
  queue->len = 0;
}

int skrel_wait_socket(int socket, int for_write, uint64_t deadline) {
  struct pollfd p = {};
  p.fd = socket;
  p.events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    // A stop that the socket module's interrupt check reports ends the wait.
    if (sock_interrupted()) {
      errno = EINTR;
      return -1;
    }
    uint64_t now = timing_get_time();
    if (now >= deadline) return 0;
    int timeout = static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    int rc = poll(&p, 1, sock_wait_slice_ms(timeout));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

int64_t skrel_write_some(skrel_t* self, const unsigned char* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    auto n = sock_write_bytes(self->socket, reinterpret_cast<const char*>(data) + sent, len - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      self->stall_since = 0;
      continue;
    }
    if (n == 0) continue;
    int err = sock_error();
    // The socket module resumes a send that a signal interrupted; EINTR
    // reaches here only when its interrupt check asks to stop.
    if (!sock_recoverable(err) || err == EINTR) {
      skrel_record(self, SKREL_ERR_SOCKET);
      return -1;
    }
    // The socket is full: give up after the bound, report busy in
    // non-blocking mode, and in blocking mode wait for room.
    uint64_t now = timing_get_time();
    uint64_t deadline = write_deadline(self, now);
    if (now >= deadline) {
      skrel_record(self, SKREL_ERR_SOCKET);
      return -1;
    }
    if (self->nonblocking) {
      skrel_record(self, SKREL_ERR_BUSY);
      return static_cast<int64_t>(sent);
    }
    // A wait that runs out is the stall itself: a socket that reports no
    // room for the whole bound may still take a few bytes now and then, which
    // must not restart the count.
    if (skrel_wait_socket(self->socket, 1, deadline) <= 0) {
      skrel_record(self, SKREL_ERR_SOCKET);
      return -1;
    }
  }
  return static_cast<int64_t>(sent);
}

int skrel_queue_flush(skrel_t* self) {
  skrel_queue* queue = &self->wqueue;
  if (queue->len == 0) return SKREL_OK;
  while (queue->head != nullptr) {
    skrel_buffer* b = queue->head;
    int64_t n = skrel_write_some(self, b->data + b->pos, b->len - b->pos);
    if (n < 0) return self->error;
    b->pos += static_cast<uint32_t>(n);
    queue->len -= static_cast<uint32_t>(n);
    if (b->pos < b->len) return self->error;
    queue->head = b->next;
    if (queue->head != nullptr) queue->head->prev = nullptr;
    delete b;
  }
  return skrel_record(self, SKREL_OK);
}

int skrel_send_raw(skrel_t* self, const unsigned char* data, size_t len) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state != SKREL_STATE_CONNECTED) return SKREL_ERR_NOT_CONNECTED;
  if (len > INT_MAX) return skrel_record(self, SKREL_ERR_ARGUMENT);
  self->error = SKREL_OK;
  const int count = static_cast<int>(len);
  if (len != 0 && self->wqueue.len == 0) {
    int64_t n = skrel_write_some(self, data, len);
    if (n < 0) return self->error;
    if (n == count) return count;
    // The socket took only part: the rest waits in the queue, in order.
    int rc = skrel_record(self, skrel_queue_append(&self->wqueue, data + n, len - n));
    return rc != SKREL_OK ? rc : count;
  }
  if (int rc = skrel_record(self, skrel_queue_append(&self->wqueue, data, len))) return rc;
  int rc = skrel_queue_flush(self);
  if (rc == SKREL_OK || (rc == SKREL_ERR_BUSY && count != 0)) return count;
  return rc;
}

int skrel_send(skrel_t* self, const unsigned char* data, size_t len) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state != SKREL_STATE_CONNECTED || self->send == nullptr)
    return skrel_record(self, SKREL_ERR_NOT_CONNECTED);
  if (self->starttime == 0) self->starttime = timing_get_time();
  if (len > 0) return self->send(self, data, len);
  return skrel_queue_flush(self);
}

int64_t skrel_queue_length(const skrel_t* self) {
  return self != nullptr ? static_cast<int64_t>(self->wqueue.len) : -1;
}

void skrel_sync(skrel_t* self) {
  if (self == nullptr || self->senttime == 0) return;
  // Slept in slices while the socket module has an interrupt check, so that a
  // stop it reports is not held up by a long wait; a sleep that a signal cut
  // short goes on to the due time.
  while (!sock_interrupted()) {
    int64_t wait = skrel_pace_wait_ms(self->starttime, timing_get_time(), self->senttime);
    if (wait <= 0) return;
    timing_sleep(static_cast<uint64_t>(std::min<int64_t>(wait, kPaceSliceMs)));
  }
}

int skrel_delay(const skrel_t* self) {
  if (self == nullptr || self->senttime == 0) return 0;
  return static_cast<int>(skrel_pace_wait_ms(self->starttime, timing_get_time(), self->senttime));
}

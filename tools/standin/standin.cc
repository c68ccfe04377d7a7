// The loopback streaming-server stand-in: one thread polls the two listening
// sockets and every connection.
#include "tools/standin/standin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "support/timing.h"

namespace {

// The most that one recv takes from a connection; anything beyond it waits in the socket for the
// next turn of the loop.
constexpr size_t kReadChunk = 65536;
constexpr int kBindAttempts = 50;

// One accepted client. The record is what callers get copies of; the other fields serve only the
// polling thread. An fd of -1 marks a closed connection, which stays in the list with its record.
struct connection {
  int fd = -1;
  standin_conn_t record;
  int newlines = 0;  // state of the blank-line scan of the head
  // Reply pieces still to write, and when the next one is due.
  std::vector<std::string> pending;
  size_t next_piece = 0;
  int gap_ms = 0;
  bool close_after = false;
  uint64_t due_ns = 0;  // on the monotonic clock
};

// The words serve the status line only: 401 gives "HTTP/1.0 401 Unauthorized", while a status not
// listed here, such as 500, gives "HTTP/1.0 500 Status".
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Port 0 lets the system pick a free port, which bound_port then reads back. The loopback address
// keeps the listener out of reach of other hosts.
int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in address = {};
  socklen_t len = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

// State shared between the polling thread and the callers, guarded by lock once the thread runs.
// Callers change fields and poke the thread where it must act at once; the thread signals changed
// whenever a connection's record changes, which wakes the wait functions.
struct standin {
  std::mutex lock;
  std::condition_variable changed;
  int listeners[2] = {-1, -1};
  int port = 0;
  int wake[2] = {-1, -1};
  int receive_buffer = 0;
  bool stopping = false;
  bool stalled = false;
  bool close_on_accept = false;
  bool close_all = false;
  bool keep_data = true;
  standin_reply_t default_reply = standin_reply_http(200);
  std::vector<std::pair<std::string, standin_reply_t>> replies;
  std::vector<std::unique_ptr<connection>> conns;
  std::thread thread;

  // Ends a poll in progress by making the pipe readable. The pipe is non-blocking, so when it is
  // full the write fails at once, and the bytes already in it wake the thread just as well.
  void poke() {
    char c = 1;
    ssize_t n;
    do n = write(wake[1], &c, 1);
    while (n < 0 && errno == EINTR);
  }

  // Prefixes are tried in the order they were first set and the first match wins, so a short
  // prefix set early hides a longer one set later. The reference is valid only while lock is held.
  const standin_reply_t& reply_for(const std::string& head) const {
    for (const auto& r : replies)
      if (head.compare(0, r.first.size(), r.first) == 0) return r.second;
    return default_reply;
  }

  // Expects lock to be held. The connection object is kept, because its index is its position in
  // conns.
  void close_conn(connection* c, bool by_server) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    (by_server ? c->record.server_closed : c->record.peer_closed) = true;
    changed.notify_all();
  }

  void accept_on(int which) {
    int fd = accept4(listeners[which], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (receive_buffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    auto c = std::make_unique<connection>();
    c->fd = fd;
    // Entries are never removed from conns, so this number stays valid for lookups as long as the
    // server lives.
    c->record.index = static_cast<int>(conns.size());
    c->record.port = port + which;
    // The connection is recorded even when it is closed straight away, so that waits on the
    // connection count still see it.
    if (close_on_accept) close_conn(c.get(), true);
    conns.push_back(std::move(c));
    changed.notify_all();
  }

  // Files received bytes under the head or the data of the connection.
  void take(connection* c, const char* bytes, size_t n) {
    // A single read may hold the end of the head and the first audio. Of 120 bytes whose head ends
    // after 100, the loop takes 100 and the remaining 20 count as data below.
    size_t i = 0;
    while (i < n && !c->record.head_done) {
      char b = bytes[i++];
      c->record.head += b;
      if (b == '\n') {
        // Two newlines with nothing but carriage returns between them end the head, so both "\n\n"
        // and "\r\n\r\n" do; any other byte sets the count back to 0.
        if (++c->newlines == 2) c->record.head_done = true;
      } else if (b != '\r') {
        c->newlines = 0;
      }
      if (c->record.head_done) {
        // The reply is chosen at the moment the head completes and its pieces are copied, so a
        // later change of replies does not touch this connection. The first piece is due at once
        // and goes out at the top of the loop's next turn.
        const standin_reply_t& reply = reply_for(c->record.head);
        c->pending = reply.pieces;
        c->next_piece = 0;
        c->gap_ms = reply.gap_ms;
        c->close_after = reply.close_after;
        c->due_ns = timing_monotonic_ns();
      }
    }
    c->record.data_bytes += n - i;
    // data_bytes counts on even when the bytes themselves are not kept, so waits for an amount of
    // data work either way.
    if (keep_data) c->record.data.append(bytes + i, n - i);
    changed.notify_all();
  }

  void read_from(connection* c) {
    char buffer[kReadChunk];
    // One recv per turn gives every ready connection its share; poll reports the socket again
    // while bytes are left.
    ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      take(c, buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close_conn(c, false);
    }
  }

  // Writes the reply pieces that are due; the sockets are non-blocking and
  // replies are small, so a piece the client does not take is dropped.
  void write_due(connection* c, uint64_t now_ns) {
    while (c->fd >= 0 && c->next_piece < c->pending.size() && c->due_ns <= now_ns) {
      const std::string& piece = c->pending[c->next_piece++];
      size_t sent = 0;
      while (sent < piece.size()) {
        ssize_t n = send(c->fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      // With a gap of 0 the next piece is already due and the loop sends all of them in this pass;
      // with a gap of 20 the loop ends here and the next piece waits at least 20 ms.
      c->due_ns = now_ns + static_cast<uint64_t>(c->gap_ms) * 1000000;
    }
    // A reply without pieces meets this as soon as the head is complete, which is how a hang-up
    // closes without a word.
    if (c->fd >= 0 && c->close_after && c->next_piece >= c->pending.size() && c->record.head_done)
      close_conn(c, true);
  }

  // Each turn first does the work that is due, then builds the poll set from the current state,
  // sleeps, and handles what became ready. Lock is held throughout except during poll.
  void run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
      const uint64_t now_ns = timing_monotonic_ns();
      if (close_all) {
        for (auto& c : conns)
          if (c->fd >= 0) close_conn(c.get(), true);
        close_all = false;
        changed.notify_all();
      }
      for (auto& c : conns)
        if (c->fd >= 0 && c->record.head_done) write_due(c.get(), now_ns);

      std::vector<pollfd> fds = {
          {wake[0], POLLIN, 0}, {listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
      std::vector<connection*> polled;
      int timeout = -1;
      for (auto& c : conns) {
        if (c->fd < 0) continue;
        // The sleep must end when the earliest pending piece is due: with pieces due in 30 and 12
        // ms the timeout is 12. With none pending it stays -1 and poll waits for an event.
        if (c->next_piece < c->pending.size()) {
          const int64_t wait_ns = static_cast<int64_t>(c->due_ns - now_ns);
          int ms = static_cast<int>(std::max<int64_t>(0, wait_ns / 1000000));
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        // A stalled server still accepts and still sends replies, but leaves received bytes in the
        // kernel's buffers, until those fill and the sender can write no more.
        if (stalled) continue;
        // Both lists grow together, so polled[i] belongs to fds[3 + i], after the wake pipe and
        // the two listeners.
        fds.push_back({c->fd, POLLIN, 0});
        polled.push_back(c.get());
      }
      // Callers can get the lock only while the thread sleeps here, so state may differ
      // afterwards; that is why stalled is checked again before reading.
      guard.unlock();
      int ready = poll(fds.data(), fds.size(), timeout);
      guard.lock();
      // A timeout means a piece has come due, and the top of the loop writes it.
      if (ready <= 0) continue;
      if (fds[0].revents != 0) {
        char sink[64];
        while (read(wake[0], sink, sizeof sink) > 0) {
        }
      }
      // Accepting may make conns reallocate, but the pointers in polled stay good because conns
      // holds the connections by unique_ptr.
      for (int which = 0; which < 2; ++which)
        if (fds[1 + which].revents != 0) accept_on(which);
      for (size_t i = 0; i < polled.size(); ++i)
        if (fds[3 + i].revents != 0 && polled[i]->fd >= 0 && !stalled) read_from(polled[i]);
    }
  }

  template <typename Pred>
  bool wait_for(int timeout_ms, Pred pred) {
    // The predicate runs with lock held, before the first sleep and after each wake-up; on timeout
    // the result is its value at that time.
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), pred);
  }
};

standin_reply_t standin_reply_text(const std::string& text) {
  standin_reply_t reply;
  reply.pieces.push_back(text);
  return reply;
}

standin_reply_t standin_reply_http(int status) {
  return standin_reply_text("HTTP/1.0 " + std::to_string(status) + " " + reason_of(status) +
                            "\r\n\r\n");
}

standin_reply_t standin_reply_ok(void) { return standin_reply_text("OK\r\n\r\n"); }

standin_reply_t standin_reply_silent(void) { return standin_reply_t(); }

standin_reply_t standin_reply_hang_up(void) {
  standin_reply_t reply;
  reply.close_after = true;
  return reply;
}

// Splits the text to imitate a reply that trickles in: 12 bytes in pieces of 5 become 5, 5 and 2.
// piece_bytes must be at least 1, as it is the step of the loop.
standin_reply_t standin_reply_pieces(const std::string& text, size_t piece_bytes, int gap_ms) {
  standin_reply_t reply;
  for (size_t at = 0; at < text.size(); at += piece_bytes)
    reply.pieces.push_back(text.substr(at, piece_bytes));
  reply.gap_ms = gap_ms;
  return reply;
}

standin_t* standin_start(const standin_options_t* options) {
  // This holds for the whole process, including the program that hosts the server.
  signal(SIGPIPE, SIG_IGN);
  auto server = std::make_unique<standin>();
  if (options != nullptr) server->receive_buffer = options->receive_buffer;
  // P comes from the system; P + 1 must be free as well, else try again.
  for (int attempt = 0; attempt < kBindAttempts && server->listeners[1] < 0; ++attempt) {
    int first = listen_on(0);
    if (first < 0) return nullptr;
    int port = bound_port(first);
    // Port 65535 has no successor, so it counts as a failed attempt like a taken P + 1.
    int second = port > 0 && port < 65535 ? listen_on(port + 1) : -1;
    if (second < 0) {
      close(first);
      continue;
    }
    server->listeners[0] = first;
    server->listeners[1] = second;
    server->port = port;
  }
  if (server->listeners[1] < 0) return nullptr;
  if (pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(server->listeners[0]);
    close(server->listeners[1]);
    return nullptr;
  }
  standin* raw = server.get();
  // Started last, once the sockets and the pipe exist, since the thread uses them without further
  // checks.
  server->thread = std::thread([raw] { raw->run(); });
  return server.release();
}

void standin_free(standin_t* server) {
  if (server == nullptr) return;
  {
    // The guard must be gone before the join, because the thread needs lock to come back from poll
    // and see stopping. The descriptors are closed only after the join, when nothing polls them
    // any more.
    std::lock_guard<std::mutex> guard(server->lock);
    server->stopping = true;
  }
  server->poke();
  server->thread.join();
  for (auto& c : server->conns)
    if (c->fd >= 0) close(c->fd);
  for (int fd : {server->listeners[0], server->listeners[1], server->wake[0], server->wake[1]})
    close(fd);
  delete server;
}

// Needs no lock: the port is set before the thread starts and does not change afterwards.
int standin_port(const standin_t* server) { return server->port; }

void standin_set_reply(standin_t* server, const standin_reply_t& reply) {
  std::lock_guard<std::mutex> guard(server->lock);
  server->default_reply = reply;
}

void standin_set_reply_for(standin_t* server, const std::string& prefix,
                           const standin_reply_t& reply) {
  std::lock_guard<std::mutex> guard(server->lock);
  for (auto& r : server->replies) {
    if (r.first == prefix) {
      r.second = reply;
      return;
    }
  }
  server->replies.emplace_back(prefix, reply);
}

void standin_set_close_on_accept(standin_t* server, bool close) {
  std::lock_guard<std::mutex> guard(server->lock);
  server->close_on_accept = close;
}

void standin_set_stalled(standin_t* server, bool stalled) {
  {
    std::lock_guard<std::mutex> guard(server->lock);
    server->stalled = stalled;
  }
  // A sleeping poll still watches the old set of sockets; the wake-up makes the thread build a new
  // one, so reading resumes promptly when the stall ends.
  server->poke();
}

void standin_set_keep_data(standin_t* server, bool keep) {
  std::lock_guard<std::mutex> guard(server->lock);
  server->keep_data = keep;
}

void standin_close_connections(standin_t* server) {
  {
    std::lock_guard<std::mutex> guard(server->lock);
    server->close_all = true;
  }
  server->poke();
  // The thread acts on the next turn of its loop; wait for it so that the
  // caller sees the connections closed on return.
  server->wait_for(5000, [server] { return !server->close_all; });
}

// Returns copies, so the caller can read them while the thread goes on receiving. With data kept,
// each call copies all of it.
std::vector<standin_conn_t> standin_connections(standin_t* server) {
  std::lock_guard<std::mutex> guard(server->lock);
  std::vector<standin_conn_t> out;
  for (const auto& c : server->conns) out.push_back(c->record);
  return out;
}

standin_conn_t standin_connection(standin_t* server, int index) {
  std::lock_guard<std::mutex> guard(server->lock);
  if (index < 0 || static_cast<size_t>(index) >= server->conns.size()) return standin_conn_t();
  return server->conns[static_cast<size_t>(index)]->record;
}

// Also matches connections whose head is still incomplete, unlike standin_wait_heads.
std::vector<standin_conn_t> standin_find(standin_t* server, const std::string& prefix) {
  std::vector<standin_conn_t> out;
  for (auto& c : standin_connections(server))
    if (c.head.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(c));
  return out;
}

// Counts every connection accepted so far, closed ones included.
bool standin_wait_connections(standin_t* server, size_t count, int timeout_ms) {
  return server->wait_for(timeout_ms, [server, count] { return server->conns.size() >= count; });
}

bool standin_wait_heads(standin_t* server, const std::string& prefix, size_t count,
                        int timeout_ms) {
  return server->wait_for(timeout_ms, [server, &prefix, count] {
    size_t n = 0;
    for (const auto& c : server->conns)
      if (c->record.head_done && c->record.head.compare(0, prefix.size(), prefix) == 0) ++n;
    return n >= count;
  });
}

bool standin_wait_data(standin_t* server, int index, size_t bytes, int timeout_ms) {
  return server->wait_for(timeout_ms, [server, index, bytes] {
    // An index not accepted yet is simply not satisfied, so a caller may start waiting before the
    // client connects.
    return index >= 0 && static_cast<size_t>(index) < server->conns.size() &&
           server->conns[static_cast<size_t>(index)]->record.data_bytes >= bytes;
  });
}

// The close is noticed only by a read, so it goes unseen while the server is stalled, and a
// connection the server closed itself does not count.
bool standin_wait_peer_closed(standin_t* server, int index, int timeout_ms) {
  return server->wait_for(timeout_ms, [server, index] {
    return index >= 0 && static_cast<size_t>(index) < server->conns.size() &&
           server->conns[static_cast<size_t>(index)]->record.peer_closed;
  });
}

// IPv4 TCP sockets over the BSD socket interface.
#include "support/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "support/resolver.h"
#include "support/text.h"
#include "support/timing.h"

namespace {

constexpr int kAddressText = 46;  // dotted address buffer
constexpr int kDefaultBacklog = 10;

// Null means that no check is installed. The pointer is atomic because one thread may install or
// remove a check while others are inside a wait.
std::atomic<int (*)(void)> interrupt_check{nullptr};

// Whether a call that a signal interrupted is to be made again.
bool resume_after(ssize_t result) { return result < 0 && errno == EINTR && !sock_interrupted(); }

// Fills an IPv4 socket address; false when the text is not an address.
bool make_address(const char* dotted, int port, struct sockaddr_in* sa) {
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return inet_aton(dotted, &sa->sin_addr) != 0;
}

// Resolves host into sa; false when it cannot be resolved or converted.
bool resolve(const char* host, int port, struct sockaddr_in* sa) {
  char ip[kAddressText];
  return resolver_ip_of(host, ip, sizeof ip) != nullptr && make_address(ip, port, sa);
}

// sock_try_connection, also telling whether it closed the socket.
int try_connection(int sock, const char* host, int port, bool* closed) {
  *closed = false;
  // This return leaves closed false, so the caller still owns the open socket and must close it
  // itself.
  if (host == nullptr || host[0] == '\0' || port == 0) return -1;
  struct sockaddr_in sa;
  if (!resolve(host, port, &sa)) {
    // Callers must look at closed before they use the descriptor again. A second close could hit
    // an unrelated descriptor that another thread has opened under the same number.
    sock_close(sock);
    *closed = true;
    return -1;
  }
  // On a non-blocking socket the usual result is -1 with EINPROGRESS, so callers cannot take -1
  // alone as a failed connect.
  return connect(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
}

int new_stream_socket() { return socket(AF_INET, SOCK_STREAM, 0); }

int set_int_option(int sock, int level, int name, int value) {
  return setsockopt(sock, level, name, &value, sizeof value);
}

// recv of one byte, resumed after a signal.
ssize_t recv_byte(int sock, char* c) {
  ssize_t n;
  do {
    // Asking for a single byte keeps whatever follows the line feed in the kernel's queue, where a
    // later sock_read_bytes finds it.
    n = recv(sock, c, 1, 0);
  } while (resume_after(n));
  return n;
}

}  // namespace

void sock_initialize(void) { resolver_init(); }

void sock_shutdown(void) { resolver_shutdown(); }

void sock_set_interrupt_check(int (*check)(void)) { interrupt_check.store(check); }

int sock_interrupted(void) {
  // The pointer is loaded once, so the function tested against null is also the one called, even
  // when another thread removes the check in between.
  int (*check)(void) = interrupt_check.load();
  if (check == nullptr) return 0;
  // Callers return to code that reads errno, such as the EINTR that resume_after has just tested,
  // so the value is put back after the check has run.
  int saved = errno;
  int stop = check() != 0 ? 1 : 0;
  errno = saved;
  return stop;
}

// With a check installed, waits of -1 and 500 both become 200, while 50 and 0 stay as they are.
// Callers must therefore loop, since a slice that runs out does not mean that the whole wait has.
int sock_wait_slice_ms(int wait_ms) {
  if (interrupt_check.load() == nullptr) return wait_ms;
  return wait_ms < 0 || wait_ms > kSockInterruptSliceMs ? kSockInterruptSliceMs : wait_ms;
}

int sock_error(void) { return errno; }

void sock_set_error(int error) { errno = error; }

int sock_recoverable(int error) {
  return error == 0 || error == EINTR || error == EAGAIN || error == EWOULDBLOCK ||
         error == EINPROGRESS;
}

int sock_stalled(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EALREADY;
}

int sock_connect_pending(int error) { return error == EINPROGRESS || error == EALREADY; }

int sock_valid(int sock) {
  int type;
  socklen_t len = sizeof type;
  // The type itself is not used. The query serves as a probe, because it fails for a closed
  // descriptor and for one that is not a socket.
  return getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

int sock_set_blocking(int sock, int mode) {
  if (!sock_valid(sock) || (mode != 0 && mode != 1)) return -1;
  return fcntl(sock, F_SETFL, mode == 1 ? O_NONBLOCK : 0);
}

// With lingering off, close returns at once and the system goes on delivering unsent data in the
// background.
int sock_set_nolinger(int sock) {
  struct linger lin = {0, 0};
  return setsockopt(sock, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
}

int sock_set_nodelay(int sock) { return set_int_option(sock, IPPROTO_TCP, TCP_NODELAY, 1); }

int sock_set_keepalive(int sock) { return set_int_option(sock, SOL_SOCKET, SO_KEEPALIVE, 1); }

int sock_close(int sock) { return close(sock); }

ssize_t sock_writev(int sock, const struct iovec* iov, int count) {
  return writev(sock, iov, count);
}

int sock_write_bytes(int sock, const void* data, size_t len) {
  if (data == nullptr || len == 0) return -1;
  ssize_t n;
  do {
    // Resuming cannot send data twice: send reports EINTR only when it has taken nothing, and
    // otherwise gives the count taken so far.
    n = send(sock, data, len, 0);
  } while (resume_after(n));
  return static_cast<int>(n);
}

int sock_write_string(int sock, const char* text) {
  if (text == nullptr) return 0;
  return sock_write_bytes(sock, text, strlen(text)) > 0 ? 1 : 0;
}

int sock_write(int sock, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = sock_write_fmt(sock, format, args);
  va_end(args);
  return rc;
}

int sock_write_fmt(int sock, const char* format, va_list args) {
  if (format == nullptr) return -1;
  // The formatted text belongs to this local object, which has to outlive the send below.
  const text_format text(format, args);
  if (text.length() <= 0) return -1;
  return sock_write_bytes(sock, text.data(), static_cast<size_t>(text.length()));
}

int sock_read_bytes(int sock, char* buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  ssize_t n;
  do {
    n = recv(sock, buf, static_cast<size_t>(len), 0);
  } while (resume_after(n));
  return static_cast<int>(n);
}

// With len 4, the input "ab\r\n" stores "ab" and returns 1. The input "abcdef\n" stores "abcd",
// drops "e", and leaves "f" as the start of the next line.
int sock_read_line(int sock, char* buf, int len) {
  if (buf == nullptr || len <= 0) return 0;
  int stored = 0;
  char c = '\0';
  ssize_t n;
  while ((n = recv_byte(sock, &c)) == 1) {
    if (stored >= len || c == '\n') break;  // a full buffer drops this byte
    if (c != '\r') buf[stored++] = c;
  }
  buf[stored] = '\0';
  // n is still 1 only when the loop ended through its break. A stream that ends in the middle of a
  // line gives 0, although the bytes read so far stand terminated in buf.
  return n == 1 ? 1 : 0;
}

int sock_connected(int sock, int timeout) {
  // One descriptor: poll, so that any descriptor number works.
  const int64_t limit_ms = timeout < 0 ? -1 : static_cast<int64_t>(timeout) * 1000;
  // The deadline is fixed once on the monotonic clock, so slices and signals do not lengthen the
  // wait and changes of the wall clock do not affect it.
  const int64_t deadline = timing_monotonic_ms() + (limit_ms < 0 ? 0 : limit_ms);
  struct pollfd pfd = {sock, POLLOUT, 0};
  int ready;
  for (;;) {
    // Asking before each poll catches a signal that arrived between two polls and so interrupted
    // neither.
    if (sock_interrupted()) {
      errno = EINTR;
      return SOCK_FAILED;
    }
    int wait_ms = -1;
    if (limit_ms >= 0) {
      int64_t left = deadline - timing_monotonic_ms();
      // Time already used up gives 0, so a timeout of 0 still polls once. Waits beyond the int
      // range of poll are cut to INT_MAX, and the loop then goes on until the real deadline.
      wait_ms = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    ready = poll(&pfd, 1, sock_wait_slice_ms(wait_ms));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    // A slice that ran out before the deadline, or a signal: wait on.
    if (ready == 0 && limit_ms >= 0 && timing_monotonic_ms() >= deadline) break;
  }
  if (ready == 0) return SOCK_TIMED_OUT;
  if (ready > 0) {
    int pending = 0;
    socklen_t len = sizeof pending;
    // Reading SO_ERROR also clears it, so the value is kept in errno for the caller. A refused
    // connect arrives here as ECONNREFUSED and ends as SOCK_FAILED.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) == 0) {
      if (pending != 0) {
        errno = pending;
      } else {
        // A connect that failed at once has no pending error left, yet its
        // socket polls writable: only a socket with a peer is connected.
        struct sockaddr_in peer;
        socklen_t peer_len = sizeof peer;
        if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &peer_len) == 0)
          return SOCK_CONNECTED;
      }
    }
  }
  return sock_recoverable(errno) ? SOCK_PENDING : SOCK_FAILED;
}

int sock_try_connection(int sock, const char* host, int port) {
  bool closed;
  return try_connection(sock, host, port, &closed);
}

int sock_connect_nonblocking(const char* host, int port) {
  int sock = new_stream_socket();
  if (sock == -1) return -1;
  sock_set_blocking(sock, 1);
  bool closed;
  // The result is dropped because a connect under way also gives -1. A connect that failed at once
  // is found later by sock_connected.
  try_connection(sock, host, port, &closed);
  return closed ? -1 : sock;
}

int sock_connect_timeout(const char* host, int port, int timeout) {
  int sock = new_stream_socket();
  if (sock == -1) return -1;
  bool closed;
  if (timeout == 0) {
    int rc = try_connection(sock, host, port, &closed);
    if (closed) return -1;
    if (rc >= 0) return sock;
  } else {
    // The socket must be non-blocking before the connect starts, or connect itself would block and
    // the timeout would have no effect.
    sock_set_blocking(sock, 1);
    int rc = try_connection(sock, host, port, &closed);
    if (closed) return -1;
    // A connect that finished at once, as may happen on the local host, skips the wait.
    if (rc >= 0 || sock_connected(sock, timeout) == SOCK_CONNECTED) {
      sock_set_blocking(sock, 0);
      return sock;
    }
  }
  int saved = errno;  // the caller learns why the connect failed
  sock_close(sock);
  errno = saved;
  return -1;
}

int sock_server_socket(int port, const char* interface_address) {
  if (port < 0) return -1;
  struct sockaddr_in sa;
  if (interface_address == nullptr) {
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (!resolve(interface_address, port, &sa)) {
    return -1;
  }
  int sock = new_stream_socket();
  if (sock == -1) return -1;
  // This has to come before bind to take effect. It lets a restarted server take its port again
  // while old connections are still in TIME_WAIT.
  set_int_option(sock, SOL_SOCKET, SO_REUSEADDR, 1);
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == -1) {
    // close may overwrite errno, and the caller needs the reason why bind failed.
    int saved = errno;
    sock_close(sock);
    errno = saved;
    return -1;
  }
  return sock;
}

int sock_listen(int sock, int backlog) {
  if (!sock_valid(sock)) return 0;
  if (backlog <= 0) backlog = kDefaultBacklog;
  return listen(sock, backlog) == 0 ? 1 : 0;
}

int sock_accept(int server, char* ip, int len) {
  if (!sock_valid(server)) return -1;
  struct sockaddr_in sa;
  socklen_t sa_len = sizeof sa;
  int sock = accept(server, reinterpret_cast<struct sockaddr*>(&sa), &sa_len);
  if (sock >= 0 && ip != nullptr) {
    // At most len bytes, unterminated when the text fills them.
    if (len > 0) strncpy(ip, inet_ntoa(sa.sin_addr), static_cast<size_t>(len));
    sock_set_nolinger(sock);
    sock_set_keepalive(sock);
  }
  return sock;
}

char* sock_get_local_ip(char* buf, int len) {
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return nullptr;
  // A name that was cut to fit may come back without a terminator, so one is forced into the last
  // byte.
  name[sizeof name - 1] = '\0';
  // The answer is whatever the host's own name resolves to, which can be a loopback address when
  // the local hosts file maps it so.
  return resolver_ip_of(name, buf, len);
}

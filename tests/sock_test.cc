// The socket module over loopback: classifications, connects, writes, reads and interrupts.
#include "support/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/resolver.h"
#include "support/timing.h"
#include "tests/support/refused_port.h"

// Counts close() calls on one descriptor, to show that a socket is closed
// exactly once.
namespace {
int watched_fd = -1;
int watched_closes = 0;
}  // namespace

extern "C" int close(int fd) {
  if (fd == watched_fd) watched_closes++;
  return static_cast<int>(syscall(SYS_close, fd));
}

namespace {

double now_seconds() { return static_cast<double>(timing_monotonic_ns()) / 1e9; }

int local_port(int sock) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(sock, reinterpret_cast<struct sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A port on 127.0.0.1 that nobody listens on.
int closed_port() {
  int s = sock_server_socket(0, "127.0.0.1");
  int port = local_port(s);
  sock_close(s);
  return port;
}

class SockTest : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    sock_initialize();
    server = sock_server_socket(0, "127.0.0.1");
    ASSERT_GE(server, 0);
    ASSERT_EQ(1, sock_listen(server, 0));
    port = local_port(server);
  }
  void TearDown() override {
    for (int fd : open_fds) sock_close(fd);
    sock_close(server);
    sock_shutdown();
  }
  int track(int fd) {
    if (fd >= 0) open_fds.push_back(fd);
    return fd;
  }
  // A connected pair: client (blocking) and the accepted peer.
  void connect_pair(int* client, int* peer) {
    *client = track(sock_connect_timeout("127.0.0.1", port, 0));
    ASSERT_GE(*client, 0);
    char ip[16] = {};
    *peer = track(sock_accept(server, ip, sizeof ip));
    ASSERT_GE(*peer, 0);
    EXPECT_STREQ("127.0.0.1", ip);
  }
  // A non-blocking connect that stays pending: a listener whose queue is
  // full drops further handshakes.  -1 when none stayed pending.
  int pending_connect() {
    full.emplace();
    if (full->port == 0) return -1;
    for (int i = 0; i < 8; i++) {
      int c = track(sock_connect_nonblocking("127.0.0.1", full->port));
      if (c >= 0 && sock_connected(c, 0) == -2) return c;
    }
    return -1;
  }
  // Everything the peer receives until the client side closes.
  static std::string drain(int fd) {
    std::string out;
    char buf[4096];
    int n;
    while ((n = sock_read_bytes(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

  int server = -1;
  int port = 0;
  std::vector<int> open_fds;
  std::optional<full_listener> full;  // the listener of pending_connect
};

TEST_F(SockTest, ErrorClassifications) {
  const struct {
    int error, recoverable, stalled, pending;
  } cases[] = {
      {0, 1, 0, 0},           {EINTR, 1, 0, 0},    {EAGAIN, 1, 1, 0},       {EWOULDBLOCK, 1, 1, 0},
      {EINPROGRESS, 1, 1, 1}, {EALREADY, 0, 1, 1}, {ECONNREFUSED, 0, 0, 0}, {EPIPE, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.recoverable, sock_recoverable(c.error));
    EXPECT_EQ(c.stalled, sock_stalled(c.error));
    EXPECT_EQ(c.pending, sock_connect_pending(c.error));
  }
  sock_set_error(EALREADY);
  EXPECT_EQ(EALREADY, sock_error());
}

TEST_F(SockTest, ArgumentsAndDescriptorsThatAreNoSockets) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_EQ(0, sock_valid(fds[0]));
  EXPECT_EQ(-1, sock_set_blocking(fds[0], 1));
  EXPECT_EQ(0, fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(0, sock_listen(fds[0], 5));
  EXPECT_EQ(-1, sock_accept(fds[0], nullptr, 0));
  close(fds[0]);
  close(fds[1]);

  EXPECT_EQ(1, sock_valid(server));
  EXPECT_EQ(-1, sock_set_blocking(server, 2));
  EXPECT_EQ(0, fcntl(server, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(0, sock_set_blocking(server, 1));
  EXPECT_EQ(O_NONBLOCK, fcntl(server, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(0, sock_set_blocking(server, 0));
  EXPECT_EQ(0, sock_set_nodelay(server));
  EXPECT_EQ(0, sock_set_keepalive(server));
  EXPECT_EQ(0, sock_set_nolinger(server));

  char c = 'x';
  EXPECT_EQ(-1, sock_write_bytes(server, &c, 0));
  EXPECT_EQ(-1, sock_write_bytes(server, nullptr, 1));
  EXPECT_EQ(0, sock_read_bytes(server, &c, 0));
  EXPECT_EQ(0, sock_read_bytes(server, nullptr, 1));
  EXPECT_EQ(0, sock_read_line(server, nullptr, 1));
  EXPECT_EQ(0, sock_read_line(server, &c, 0));
  EXPECT_EQ(-1, sock_server_socket(-1, nullptr));

  // Port 0 or an empty host: -1, and the socket is left open.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(-1, sock_try_connection(s, "127.0.0.1", 0));
  EXPECT_EQ(-1, sock_try_connection(s, "", port));
  EXPECT_EQ(-1, sock_try_connection(s, nullptr, port));
  EXPECT_EQ(1, sock_valid(s));
  sock_close(s);
}

TEST_F(SockTest, RefusedConnects) {
  int port = closed_port();
  for (int timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    errno = 0;
    EXPECT_EQ(-1, sock_connect_timeout("127.0.0.1", port, timeout));
    EXPECT_EQ(ECONNREFUSED, errno);
  }
  // A connect that failed at once leaves no pending error, but the socket
  // is not connected.
  int s = track(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(-1, sock_try_connection(s, "127.0.0.1", port));
  EXPECT_EQ(-1, sock_connected(s, 0));
}

TEST_F(SockTest, NonBlockingConnectSeenThroughConnected) {
  // Connected.
  int s = track(sock_connect_nonblocking("127.0.0.1", port));
  ASSERT_GE(s, 0);
  EXPECT_EQ(O_NONBLOCK, fcntl(s, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(1, sock_connected(s, 5));

  // Refused: the refusal arrives as the socket's pending error.
  s = track(sock_connect_nonblocking("127.0.0.1", closed_port()));
  ASSERT_GE(s, 0);
  errno = 0;
  EXPECT_EQ(-1, sock_connected(s, 5));
  EXPECT_EQ(ECONNREFUSED, errno);

  // Pending.
  int pending = pending_connect();
  ASSERT_GE(pending, 0) << "no connect stayed pending";
  double start = now_seconds();
  EXPECT_EQ(-2, sock_connected(pending, 0));
  EXPECT_LT(now_seconds() - start, 0.5);
}

TEST_F(SockTest, ConnectTimeoutGivesABlockingSocket) {
  int s = track(sock_connect_timeout("127.0.0.1", port, 3));
  ASSERT_GE(s, 0);
  EXPECT_EQ(0, fcntl(s, F_GETFL) & O_NONBLOCK);
}

TEST_F(SockTest, UnresolvableHostClosesItsSocketExactlyOnceAndDoesNotWait) {
  // The next socket takes the lowest free descriptor.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  syscall(SYS_close, probe);
  watched_fd = probe;
  watched_closes = 0;
  double start = now_seconds();
  EXPECT_EQ(-1, sock_connect_timeout("no..such..host", port, 5));
  EXPECT_EQ(1, watched_closes);
  watched_closes = 0;
  EXPECT_EQ(-1, sock_connect_timeout("no..such..host", port, 0));
  EXPECT_EQ(1, watched_closes);
  watched_closes = 0;
  EXPECT_EQ(-1, sock_connect_nonblocking("no..such..host", port));
  EXPECT_EQ(1, watched_closes);
  watched_fd = -1;
  EXPECT_LT(now_seconds() - start, 2.0);

  int s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(-1, sock_try_connection(s, "no..such..host", port));
  EXPECT_EQ(0, sock_valid(s));  // closed
}

TEST_F(SockTest, FormattedWritesUpToAndPastTheStackBuffer) {
  for (size_t size : {1u, 1023u, 1024u, 5000u}) {
    SCOPED_TRACE(size);
    int client, peer;
    connect_pair(&client, &peer);
    std::string text(size, 'a');
    text.back() = 'z';
    EXPECT_EQ(static_cast<int>(size), sock_write(client, "%s", text.c_str()));
    shutdown(client, SHUT_WR);
    EXPECT_EQ(text, drain(peer));
  }
  // The same arguments formatted twice: each pass reads them properly.
  int client, peer;
  connect_pair(&client, &peer);
  std::string head(1500, 'h');
  EXPECT_EQ(1500 + 10, sock_write(client, "%s|%d|%s", head.c_str(), 12345, "end"));
  EXPECT_EQ(-1, sock_write(client, "%s", ""));
  EXPECT_EQ(1, sock_write_string(client, "!"));
  EXPECT_EQ(0, sock_write_string(client, ""));
  shutdown(client, SHUT_WR);
  EXPECT_EQ(head + "|12345|end!", drain(peer));
}

TEST_F(SockTest, WritevSendsEveryPiece) {
  int client, peer;
  connect_pair(&client, &peer);
  char a[] = "ab", b[] = "cde";
  struct iovec iov[2] = {{a, 2}, {b, 3}};
  EXPECT_EQ(5, sock_writev(client, iov, 2));
  shutdown(client, SHUT_WR);
  EXPECT_EQ("abcde", drain(peer));
}

TEST_F(SockTest, ReadLine) {
  int client, peer;
  connect_pair(&client, &peer);
  const char text[] = "ab\r\ncd\r\nlonger line\nx\ry\nrest";
  ASSERT_EQ(static_cast<int>(sizeof text - 1), sock_write_bytes(peer, text, sizeof text - 1));
  shutdown(peer, SHUT_WR);
  char line[8];
  ASSERT_EQ(1, sock_read_line(client, line, 7));
  EXPECT_STREQ("ab", line);
  // Nothing after the line feed was consumed.
  char next[3] = {};
  ASSERT_EQ(2, sock_read_bytes(client, next, 2));
  EXPECT_STREQ("cd", next);
  // The rest of "cd\r\n"; then, once 7 bytes are stored, the next one ends
  // the line and is lost; a lone carriage return is dropped.
  for (const char* expected : {"", "longer ", "ine", "xy"}) {
    SCOPED_TRACE(expected);
    ASSERT_EQ(1, sock_read_line(client, line, 7));
    EXPECT_STREQ(expected, line);
  }
  // The stream ends before a line feed.
  EXPECT_EQ(0, sock_read_line(client, line, 7));
  EXPECT_STREQ("rest", line);
}

TEST_F(SockTest, DottedAddressesAreUsedAsTheyAre) {
  int s = track(sock_connect_timeout("127.0.0.1", port, 0));
  EXPECT_GE(s, 0);
  s = track(sock_connect_timeout("localhost", port, 0));
  EXPECT_GE(s, 0);
  // The local address is that of the host's own name, when it has one.
  char ip[64], expected[64], name[1024] = {};
  gethostname(name, sizeof name - 1);
  const char* answer = sock_get_local_ip(ip, sizeof ip);
  const char* lookup = resolver_ip_of(name, expected, sizeof expected);
  ASSERT_EQ(lookup == nullptr, answer == nullptr);
  if (answer != nullptr) {
    EXPECT_STREQ(expected, ip);
  }
}

TEST_F(SockTest, AcceptWithoutABufferSetsNoOptions) {
  int client = track(sock_connect_timeout("127.0.0.1", port, 0));
  ASSERT_GE(client, 0);
  int peer = track(sock_accept(server, nullptr, 0));
  ASSERT_GE(peer, 0);
  int keepalive = -1;
  socklen_t len = sizeof keepalive;
  getsockopt(peer, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  EXPECT_EQ(0, keepalive);

  client = track(sock_connect_timeout("127.0.0.1", port, 0));
  char ip[16];
  peer = track(sock_accept(server, ip, sizeof ip));
  getsockopt(peer, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len);
  EXPECT_EQ(1, keepalive);
}

// The interrupt check: what a program installs so that SIGINT or SIGTERM
// ends a wait.  SIGUSR2 stands in for them, handled without SA_RESTART.
std::atomic<int> stop_requested{0};
int stop_check() { return stop_requested.load(); }
void ignore_signal(int) {}

class SockInterruptTest : public SockTest {
 protected:
  void SetUp() override {
    SockTest::SetUp();
    stop_requested = 0;
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &previous);
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    sock_set_interrupt_check(nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
    SockTest::TearDown();
  }
  // After ms milliseconds: asks to stop when stop is set, then interrupts
  // this thread with the signal when signal is set, then runs more.
  void later(int ms, bool stop, bool signal, std::function<void()> more = nullptr) {
    pthread_t self = pthread_self();
    helper = std::thread([=] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (stop) stop_requested = 1;
      if (signal) pthread_kill(self, SIGUSR2);
      if (more) more();
    });
  }
  std::thread helper;
  struct sigaction previous = {};
};

TEST_F(SockInterruptTest, SliceOfAWait) {
  const int waits[] = {-1, 0, 50, kSockInterruptSliceMs, 5000};
  for (int wait : waits) EXPECT_EQ(wait, sock_wait_slice_ms(wait));
  EXPECT_EQ(0, sock_interrupted());
  sock_set_interrupt_check(stop_check);
  const int sliced[] = {kSockInterruptSliceMs, 0, 50, kSockInterruptSliceMs, kSockInterruptSliceMs};
  for (size_t i = 0; i < std::size(waits); ++i) EXPECT_EQ(sliced[i], sock_wait_slice_ms(waits[i]));
  EXPECT_EQ(0, sock_interrupted());
  stop_requested = 1;
  errno = EAGAIN;
  EXPECT_EQ(1, sock_interrupted());
  EXPECT_EQ(EAGAIN, errno);
}

// Without a check a receive that a signal interrupted goes on and gets the
// byte the peer sends later.
TEST_F(SockInterruptTest, ReceiveResumedWithoutACheck) {
  int client, peer;
  connect_pair(&client, &peer);
  later(100, true, true, [peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sock_write_string(peer, "x");
  });
  char c = '\0';
  EXPECT_EQ(1, sock_read_bytes(client, &c, 1));
  EXPECT_EQ('x', c);
}

// With the check, a stop that a signal brings ends a blocking receive, a line
// read and a blocking send at once.
TEST_F(SockInterruptTest, SignalledStopEndsBlockingCalls) {
  // A local pair keeps what the peer does not read in the sender's buffer.
  // That buffer is filled first: a send of one byte then blocks and takes
  // nothing before the signal (a send that took some bytes would count them).
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  const int client = track(fds[0]);
  track(fds[1]);
  int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sock_set_blocking(client, 1);
  const std::string block(1 << 16, 'b');
  for (size_t len : {block.size(), size_t{1}}) {
    while (sock_write_bytes(client, block.data(), len) > 0) {
    }
  }
  sock_set_blocking(client, 0);
  sock_set_interrupt_check(stop_check);
  const std::function<int()> calls[] = {
      [&] {
        char c;
        return sock_read_bytes(client, &c, 1);
      },
      [&] {
        char line[8];
        return sock_read_line(client, line, 7) == 1 ? 1 : -1;
      },
      [&] { return sock_write_bytes(client, "x", 1); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    stop_requested = 0;
    later(100, true, true);
    double start = now_seconds();
    errno = 0;
    EXPECT_EQ(-1, calls[i]());
    EXPECT_EQ(EINTR, errno);
    EXPECT_LT(now_seconds() - start, 1.0);
    helper.join();
  }
}

// The wait for a connect ends when a stop is asked for: after a signal, and
// also without one (it came before the wait), within a slice.
TEST_F(SockInterruptTest, StopEndsTheConnectWait) {
  int pending = pending_connect();
  ASSERT_GE(pending, 0) << "no connect stayed pending";
  sock_set_interrupt_check(stop_check);
  for (bool signal : {true, false}) {
    SCOPED_TRACE(signal);
    stop_requested = 0;
    later(100, true, signal);
    double start = now_seconds();
    errno = 0;
    EXPECT_EQ(-1, sock_connected(pending, 5));
    EXPECT_EQ(EINTR, errno);
    EXPECT_LT(now_seconds() - start, 1.0);
    helper.join();
  }
  EXPECT_EQ(-1, sock_connected(pending, 5));  // still asked to stop: at once
  EXPECT_EQ(EINTR, errno);
}

}  // namespace

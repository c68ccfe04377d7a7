// The stand-in server itself: heads, replies, data and stalls.
#include "tools/standin/standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kWaitMs = 5000;

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(Standin, SplitsHeadFromDataAndAnswersByPrefix) {
  standin_ptr s(standin_start(nullptr));
  ASSERT_TRUE(s);
  standin_reply_t bye = standin_reply_text("bye");
  // Without the close, read_all on the GET connection would go on waiting for the end of the
  // stream.
  bye.close_after = true;
  standin_set_reply_for(s.get(), "GET ", bye);

  int login = dial(standin_port(s.get()) + 1);
  ASSERT_GE(login, 0);
  // The blank line ends the head: the first 17 bytes are the head, newlines included, and the
  // other 4 are the data that the wait below counts.
  std::string request = "pass\nicy-br:128\n\nDATA";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), write(login, request.data(), request.size()));
  ASSERT_TRUE(standin_wait_data(s.get(), 0, 4, kWaitMs));
  char reply[64] = {};
  EXPECT_GT(read(login, reply, sizeof reply - 1), 0);
  EXPECT_STREQ("HTTP/1.0 200 OK\r\n\r\n", reply);

  int update = dial(standin_port(s.get()));
  ASSERT_GE(update, 0);
  // The request is 19 bytes, so a full write gives 19 + 1 = 20.
  ASSERT_EQ(20, write(update, "GET /x HTTP/1.0\r\n\r\n", 19) + 1);
  EXPECT_EQ("bye", read_all(update));  // answered and closed
  close(update);

  standin_conn_t first = standin_connection(s.get(), 0);
  EXPECT_EQ("pass\nicy-br:128\n\n", first.head);
  EXPECT_EQ("DATA", first.data);
  EXPECT_EQ(standin_port(s.get()) + 1, first.port);
  auto updates = standin_find(s.get(), "GET ");
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ(1, updates[0].index);
  EXPECT_TRUE(updates[0].server_closed);
  EXPECT_EQ(-1, standin_connection(s.get(), 7).index);

  close(login);
  EXPECT_TRUE(standin_wait_peer_closed(s.get(), 0, kWaitMs));
}

TEST(Standin, StallsAndResumes) {
  standin_options_t options;
  options.receive_buffer = 4096;
  standin_ptr s(standin_start(&options));
  ASSERT_TRUE(s);
  standin_set_reply(s.get(), standin_reply_silent());
  standin_set_stalled(s.get(), true);
  int fd = dial(standin_port(s.get()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(standin_wait_connections(s.get(), 1, kWaitMs));
  ASSERT_EQ(10, write(fd, "head\n\nbody", 10));
  // The 4 bytes of the body are sent but not counted during the stall, so this wait runs out its
  // 200 ms.
  EXPECT_FALSE(standin_wait_data(s.get(), 0, 4, 200));
  standin_set_stalled(s.get(), false);
  EXPECT_TRUE(standin_wait_data(s.get(), 0, 4, kWaitMs));
  standin_close_connections(s.get());
  EXPECT_EQ("", read_all(fd));  // silent, then closed by the server
  EXPECT_TRUE(standin_connection(s.get(), 0).server_closed);
  close(fd);
}

}  // namespace

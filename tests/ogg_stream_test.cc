// An Ogg handle against the loopback stand-in server: the login announces
// Ogg, the pages arrive as sent, and sending is paced by the pages' time.
#include <gtest/gtest.h>
#include <stdint.h>

#include "client/skrel.h"
#include "client/skrel_internal.h"
#include "tests/fixtures/ogg_fixtures.h"
#include "tests/support/wait.h"
#include "tools/standin/standin.h"

namespace {

struct handle_guard {
  ~handle_guard() {
    skrel_close(self);
    skrel_free(self);
  }
  skrel_t* self;
};

}  // namespace

TEST(ogg_stream, login_announces_ogg_and_pages_pace_the_stream) {
  standin_ptr server(standin_start(nullptr));
  ASSERT_NE(nullptr, server);
  handle_guard h{skrel_new()};
  ASSERT_NE(nullptr, h.self);
  ASSERT_EQ(SKREL_OK, skrel_set_host(h.self, "127.0.0.1"));
  ASSERT_EQ(SKREL_OK,
            skrel_set_port(h.self, static_cast<unsigned short>(standin_port(server.get()))));
  ASSERT_EQ(SKREL_OK, skrel_set_password(h.self, "hackme"));
  ASSERT_EQ(SKREL_OK, skrel_set_mount(h.self, "/ogg"));
  ASSERT_EQ(SKREL_FORMAT_OGG, skrel_get_format(h.self));
  ASSERT_EQ(SKREL_OK, skrel_open(h.self));

  ASSERT_TRUE(standin_wait_heads(server.get(), "SOURCE /ogg HTTP/1.0\r\n", 1, 5000));
  const std::string head = standin_connection(server.get(), 0).head;
  EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/ogg\r\n")) << head;

  // Half a second of audio in small pages, sent the way the stream engine
  // sends: wait until due, then send.
  const auto pages = vorbis_fixture_stream(1, 44100, 1, 22050, 128);
  const int64_t start = bramlo_testing::monotonic_ms();
  uint64_t due_us = 0;
  for (const auto& page : pages) {
    due_us = h.self->senttime;
    skrel_sync(h.self);
    ASSERT_EQ(SKREL_OK, skrel_send(h.self, page.bytes.data(), page.bytes.size()));
  }
  const int64_t elapsed_ms = bramlo_testing::monotonic_ms() - start;
  EXPECT_GT(due_us, 300000u);
  // The last page went out no earlier than the time already sent before it;
  // the clocks count whole milliseconds, hence the slack of one.
  EXPECT_GE(elapsed_ms + 1, static_cast<int64_t>(due_us / 1000));

  const auto sent = ogg_join(pages);
  ASSERT_TRUE(standin_wait_data(server.get(), 0, sent.size(), 5000));
  EXPECT_EQ(std::string(sent.begin(), sent.end()), standin_connection(server.get(), 0).data);
}

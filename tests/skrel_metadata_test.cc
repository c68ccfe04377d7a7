// Metadata updates, against the loopback stand-in server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/skrel.h"
#include "client/skrel_internal.h"
#include "support/scoped.h"
#include "support/timing.h"
#include "tests/fixtures/skrel_fixtures.h"
#include "tools/standin/standin.h"

namespace {

constexpr int kWaitMs = 5000;

using handle_ptr = owned_ptr<skrel_t, skrel_free>;
using metadata_ptr = owned_ptr<skrel_metadata_t, skrel_metadata_free>;

class SkrelMetadata : public testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new server, handle and song, in place of the ones the case used so far.
  void fresh() {
    server.reset(standin_start(nullptr));
    ASSERT_TRUE(server);
    handle.reset(skrel_new());
    skrel_set_host(handle.get(), "127.0.0.1");
    skrel_set_port(handle.get(), static_cast<unsigned short>(standin_port(server.get())));
    skrel_set_password(handle.get(), "secret");
    skrel_set_mount(handle.get(), "/live");
    song.reset(skrel_metadata_new());
    skrel_metadata_add(song.get(), "song", "A - B");
  }
  // Sends the update and gives the request the server received.
  std::string sent(int expected = SKREL_OK) {
    EXPECT_EQ(expected, skrel_set_metadata(handle.get(), song.get()));
    if (!standin_wait_heads(server.get(), "GET ", 1, kWaitMs)) return "<nothing>";
    auto updates = standin_find(server.get(), "GET ");
    EXPECT_EQ(1u, updates.size());
    EXPECT_EQ(standin_port(server.get()), updates[0].port);
    return updates[0].head;
  }

  standin_ptr server;
  handle_ptr handle;
  metadata_ptr song;
};

// The three request forms, byte for byte; every one goes to the configured
// port (the ICY login's port + 1 is not used), connected or not.
TEST_F(SkrelMetadata, RequestsByteForByte) {
  const struct {
    unsigned protocol;
    bool password;
    const char* request;
  } cases[] = {
      {SKREL_PROTOCOL_HTTP, true,
       "GET /admin/metadata?mode=updinfo&mount=/live&song=A%20%2d%20B HTTP/1.0\r\n"
       "User-Agent: libskrel/2.2.1\r\n"
       "Authorization: Basic c291cmNlOnNlY3JldA==\r\n"
       "\r\n"},
      {SKREL_PROTOCOL_HTTP, false,
       "GET /admin/metadata?mode=updinfo&mount=/live&song=A%20%2d%20B HTTP/1.0\r\n"
       "User-Agent: libskrel/2.2.1\r\n"
       "\r\n"},
      {SKREL_PROTOCOL_XAUDIOCAST, true,
       "GET /admin.cgi?mode=updinfo&pass=secret&mount=/live&song=A%20%2d%20B HTTP/1.0\r\n"
       "User-Agent: libskrel/2.2.1\r\n"
       "\r\n"},
      {SKREL_PROTOCOL_ICY, true,
       "GET /admin.cgi?mode=updinfo&pass=secret&song=A%20%2d%20B HTTP/1.0\r\n"
       "User-Agent: libskrel/2.2.1 (Mozilla compatible)\r\n"
       "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_NO_FATAL_FAILURE(fresh());
    skrel_set_protocol(handle.get(), c.protocol);
    if (!c.password) skrel_set_password(handle.get(), nullptr);
    handle->error = SKREL_ERR_LOGIN;
    EXPECT_EQ(c.request, sent());
    EXPECT_EQ(SKREL_ERR_LOGIN, skrel_get_errno(handle.get()));  // nothing recorded
    EXPECT_EQ(SKREL_STATE_UNCONNECTED, handle->state);
  }
}

// Passwords and mounts with characters that mean something in a query are
// percent-encoded; ordinary ones stay as they are.
TEST_F(SkrelMetadata, QueryValuesAreEncoded) {
  skrel_set_protocol(handle.get(), SKREL_PROTOCOL_XAUDIOCAST);
  skrel_set_password(handle.get(), "a b&c#d%e+f=g");
  skrel_set_mount(handle.get(), "/my live/x~y.z-_");
  skrel_metadata_add(song.get(), "x", "1");
  std::string request = sent();
  EXPECT_EQ(0u, request.find("GET /admin.cgi?mode=updinfo&pass=a%20b%26c%23d%25e%2bf%3dg"
                             "&mount=/my%20live/x~y.z-_&song=A%20%2d%20B&x=1 HTTP/1.0\r\n"))
      << request;
}

TEST_F(SkrelMetadata, HttpPasswordTravelsOnlyInTheAuthorisation) {
  skrel_set_password(handle.get(), "p&w");
  skrel_set_mount(handle.get(), "/a b");
  std::string request = sent();
  EXPECT_EQ(0u, request.find("GET /admin/metadata?mode=updinfo&mount=/a%20b&song=A%20%2d%20B "))
      << request;
  EXPECT_NE(std::string::npos, request.find("Authorization: Basic c291cmNlOnAmdw==\r\n"));
}

TEST_F(SkrelMetadata, ServerThatClosesAtOnceStillCountsAsSent) {
  standin_set_reply_for(server.get(), "GET ", standin_reply_hang_up());
  EXPECT_NE("<nothing>", sent(SKREL_OK));
}

// A control byte in a setting refuses the update with nothing sent; the
// pairs may hold any byte, as they go out percent-encoded.
TEST_F(SkrelMetadata, ControlBytesInSettingsSendNothingButValuesAreEncoded) {
  skrel_set_agent(handle.get(), "bramlo\r\nX-Injected: yes");
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_metadata(handle.get(), song.get()));
  skrel_set_agent(handle.get(), "bramlo");
  skrel_set_protocol(handle.get(), SKREL_PROTOCOL_ICY);
  skrel_set_password(handle.get(), "pw&song=x HTTP/1.0\nX-Injected: yes");
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_metadata(handle.get(), song.get()));

  skrel_set_protocol(handle.get(), SKREL_PROTOCOL_HTTP);
  skrel_set_password(handle.get(), "secret");
  skrel_metadata_add(song.get(), "song", "A\r\nX-Injected: yes");
  const std::string request = sent();  // the only connection the server saw
  EXPECT_EQ(0u, request.find("GET /admin/metadata?mode=updinfo&mount=/live"
                             "&song=A%0d%0aX%2dInjected%3a%20yes HTTP/1.0\r\n"
                             "User-Agent: bramlo\r\n"))
      << request;
  EXPECT_EQ(std::string::npos, request.find("\nX-Injected")) << request;
  EXPECT_EQ(1u, standin_connections(server.get()).size());
}

// A server that accepts the update and never reads it: the write gives up
// once no byte has gone out for the bound.
TEST(SkrelMetadataBound, ServerThatTakesNothingFailsTheWriteAfterTheBound) {
  standin_options_t options;
  options.receive_buffer = 4096;
  standin_ptr server(standin_start(&options));
  ASSERT_TRUE(server);
  standin_set_stalled(server.get(), true);
  handle_ptr handle(skrel_new());
  skrel_set_host(handle.get(), "127.0.0.1");
  skrel_set_port(handle.get(), static_cast<unsigned short>(standin_port(server.get())));
  skrel_set_mount(handle.get(), "/live");
  metadata_ptr big(skrel_metadata_new());
  skrel_metadata_add(big.get(), "song", std::string(20 << 20, 'a').c_str());
  const lowered_io_bound bound;
  const uint64_t begin = timing_get_time();
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_set_metadata(handle.get(), big.get()));
  const uint64_t took = timing_get_time() - begin;
  EXPECT_GE(took, bound.kMs - 100);
  EXPECT_LT(took, bound.kMs + 5000);
}

TEST_F(SkrelMetadata, FailuresAndArguments) {
  metadata_ptr empty(skrel_metadata_new());
  EXPECT_EQ(SKREL_ERR_MEMORY, skrel_set_metadata(handle.get(), empty.get()));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_metadata(nullptr, song.get()));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_metadata(handle.get(), nullptr));
  EXPECT_FALSE(standin_wait_connections(server.get(), 1, 100));  // none made

  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_metadata_add(nullptr, "a", "b"));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_metadata_add(song.get(), nullptr, "b"));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_metadata_add(song.get(), "a", nullptr));
  skrel_metadata_free(nullptr);

  int port = standin_port(server.get());
  server.reset();
  skrel_set_port(handle.get(), static_cast<unsigned short>(port));
  EXPECT_EQ(SKREL_ERR_CONNECT, skrel_set_metadata(handle.get(), song.get()));
}

}  // namespace

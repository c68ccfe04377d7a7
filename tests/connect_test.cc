// Connecting and logging in, against the loopback stand-in server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/skrel.h"
#include "client/skrel_internal.h"
#include "support/sock.h"
#include "support/timing.h"
#include "tests/fixtures/skrel_fixtures.h"
#include "tools/standin/standin.h"

namespace {

constexpr int kWaitMs = 5000;

class SkrelLogin : public testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new server and a handle for it, in place of the ones the case used so far.
  void fresh() {
    release();
    server.reset(standin_start(nullptr));
    ASSERT_TRUE(server);
    new_handle();
  }
  // A fresh handle for the server (the caller has released the old one).
  void new_handle() {
    handle = skrel_new();
    skrel_set_host(handle, "127.0.0.1");
    skrel_set_port(handle, static_cast<unsigned short>(standin_port(server.get())));
    skrel_set_password(handle, "secret");
    skrel_set_format(handle, SKREL_FORMAT_MP3);
  }
  void TearDown() override { release(); }
  void release() {
    if (handle != nullptr && handle->state != SKREL_STATE_UNCONNECTED) skrel_close(handle);
    skrel_free(handle);
    handle = nullptr;
  }
  void set_every_field() {
    skrel_set_mount(handle, "live");
    skrel_set_name(handle, "Name");
    skrel_set_url(handle, "http://u/");
    skrel_set_genre(handle, "Rock");
    skrel_set_description(handle, "Desc");
    skrel_set_dumpfile(handle, "dump.mp3");
    skrel_set_agent(handle, "agent/1");
    skrel_set_public(handle, 1);
    skrel_set_audio_info(handle, "bitrate", "128");
  }
  // Opens with the given reply and gives the result.
  int open_with(unsigned protocol, const standin_reply_t& reply) {
    standin_set_reply(server.get(), reply);
    skrel_set_protocol(handle, protocol);
    return skrel_open(handle);
  }
  void expect_unconnected() {
    EXPECT_EQ(SKREL_STATE_UNCONNECTED, handle->state);
    EXPECT_EQ(0u, handle->rqueue.len);
    EXPECT_EQ(0u, handle->wqueue.len);
    EXPECT_EQ(nullptr, handle->rqueue.head);
    EXPECT_EQ(nullptr, handle->wqueue.head);
  }

  standin_ptr server;
  skrel_t* handle = nullptr;
};

// Each protocol's login request byte for byte: with every setting given
// (All), and with none, where the library's defaults fill the lines (None).
const char kHttpAll[] =
    "SOURCE /live HTTP/1.0\r\n"
    "Authorization: Basic c291cmNlOnNlY3JldA==\r\n"
    "User-Agent: agent/1\r\n"
    "Content-Type: audio/mpeg\r\n"
    "ovo-name: Name\r\n"
    "ovo-public: 1\r\n"
    "ovo-url: http://u/\r\n"
    "ovo-genre: Rock\r\n"
    "ovo-audio-info: bitrate=128\r\n"
    "ovo-description: Desc\r\n"
    "\r\n";
const char kHttpNone[] =
    "SOURCE / HTTP/1.0\r\n"
    "Authorization: Basic c291cmNlOnNlY3JldA==\r\n"
    "User-Agent: libskrel/2.2.1\r\n"
    "Content-Type: audio/mpeg\r\n"
    "ovo-name: no name\r\n"
    "ovo-public: 0\r\n"
    "\r\n";
const char kXaudiocastAll[] =
    "SOURCE secret /live\n"
    "x-audiocast-name: Name\n"
    "x-audiocast-url: http://u/\n"
    "x-audiocast-genre: Rock\n"
    "x-audiocast-bitrate: 128\n"
    "x-audiocast-public: 1\n"
    "x-audiocast-description: Desc\n"
    "x-audiocast-dumpfile: dump.mp3\n"
    "\n";
const char kXaudiocastNone[] =
    "SOURCE secret /\n"
    "x-audiocast-name: unnamed\n"
    "x-audiocast-url: http://bramlo.example.org/\n"
    "x-audiocast-genre: quorvel\n"
    "x-audiocast-bitrate: 0\n"
    "x-audiocast-public: 0\n"
    "x-audiocast-description: Broadcasting with the quorvel streaming media server!\n"
    "\n";
const char kIcyAll[] =
    "secret\n"
    "icy-name:Name\n"
    "icy-url:http://u/\n"
    "icy-irc:\nicy-aim:\nicy-icq:\n"
    "icy-pub:1\n"
    "icy-genre:Rock\n"
    "icy-br:128\n"
    "\n";
const char kIcyNone[] =
    "secret\n"
    "icy-name:unnamed\n"
    "icy-url:http://bramlo.example.org/\n"
    "icy-irc:\nicy-aim:\nicy-icq:\n"
    "icy-pub:0\n"
    "icy-genre:quorvel\n"
    "icy-br:0\n"
    "\n";

// Each login's exact bytes, to the port it belongs on, and the media after it.
TEST_F(SkrelLogin, RequestsByteForByte) {
  const struct {
    unsigned protocol;
    bool every_field;
    const char* request;
    int port_offset;
  } cases[] = {
      {SKREL_PROTOCOL_HTTP, true, kHttpAll, 0},
      {SKREL_PROTOCOL_HTTP, false, kHttpNone, 0},
      {SKREL_PROTOCOL_XAUDIOCAST, true, kXaudiocastAll, 0},
      {SKREL_PROTOCOL_XAUDIOCAST, false, kXaudiocastNone, 0},
      {SKREL_PROTOCOL_ICY, true, kIcyAll, 1},
      {SKREL_PROTOCOL_ICY, false, kIcyNone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_NO_FATAL_FAILURE(fresh());  // a new server and handle per row
    if (c.every_field) set_every_field();
    ASSERT_EQ(SKREL_OK, open_with(c.protocol, standin_reply_http(200)));
    EXPECT_EQ(SKREL_STATE_CONNECTED, handle->state);
    EXPECT_EQ(SKREL_ERR_CONNECTED, skrel_get_connected(handle));
    std::string frames = mp3_frames(2);
    ASSERT_EQ(SKREL_OK, skrel_send(handle, bytes_of(frames), frames.size()));
    ASSERT_TRUE(standin_wait_data(server.get(), 0, frames.size(), kWaitMs));
    standin_conn_t conn = standin_connection(server.get(), 0);
    EXPECT_EQ(c.request, conn.head);
    EXPECT_EQ(frames, conn.data);
    EXPECT_EQ(standin_port(server.get()) + c.port_offset, conn.port);
    EXPECT_EQ(SKREL_OK, skrel_close(handle));
  }
}

TEST_F(SkrelLogin, OggOverHttpAnnouncesItsType) {
  skrel_set_format(handle, SKREL_FORMAT_OGG);
  // Whether or not this build can carry Ogg, the request names the type.
  open_with(SKREL_PROTOCOL_HTTP, standin_reply_http(200));
  ASSERT_TRUE(standin_wait_heads(server.get(), "", 1, kWaitMs));
  std::string head = standin_connection(server.get(), 0).head;
  EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/ogg\r\n")) << head;
}

// How each reply is judged.
TEST_F(SkrelLogin, RepliesAcceptedAndRefused) {
  const struct {
    const char* what;
    unsigned protocol;
    standin_reply_t reply;
    int result;
  } cases[] = {
      {"200", SKREL_PROTOCOL_HTTP, standin_reply_http(200), SKREL_OK},
      {"299", SKREL_PROTOCOL_HTTP, standin_reply_text("HTTP/1.0 299 Fine\r\n\r\n"), SKREL_OK},
      {"300", SKREL_PROTOCOL_HTTP, standin_reply_text("HTTP/1.0 300 Moved\r\n\r\n"),
       SKREL_ERR_LOGIN},
      {"401", SKREL_PROTOCOL_HTTP, standin_reply_http(401), SKREL_ERR_LOGIN},
      {"404", SKREL_PROTOCOL_HTTP, standin_reply_http(404), SKREL_ERR_LOGIN},
      {"no reason", SKREL_PROTOCOL_HTTP, standin_reply_text("HTTP/1.0 200\r\n\r\n"),
       SKREL_ERR_LOGIN},
      {"blank line alone", SKREL_PROTOCOL_HTTP, standin_reply_text("\n\n"), SKREL_ERR_LOGIN},
      {"http in pieces", SKREL_PROTOCOL_HTTP,
       standin_reply_pieces("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", 3, 5), SKREL_OK},
      {"OK", SKREL_PROTOCOL_XAUDIOCAST, standin_reply_ok(), SKREL_OK},
      {"OK inside a word", SKREL_PROTOCOL_XAUDIOCAST, standin_reply_text("BROKEN\n\n"), SKREL_OK},
      {"lower-case ok", SKREL_PROTOCOL_XAUDIOCAST, standin_reply_text("ok\n\n"), SKREL_ERR_LOGIN},
      {"no OK", SKREL_PROTOCOL_XAUDIOCAST, standin_reply_text("ERROR\n\n"), SKREL_ERR_LOGIN},
      {"blank line alone", SKREL_PROTOCOL_XAUDIOCAST, standin_reply_text("\n\n"), SKREL_ERR_LOGIN},
      {"OK after the blank line, same read", SKREL_PROTOCOL_XAUDIOCAST,
       standin_reply_text("\n\nOK"), SKREL_OK},
      {"OK in pieces", SKREL_PROTOCOL_ICY,
       standin_reply_pieces("O"
                            "K\r\n\r\n",
                            1, 5),
       SKREL_OK},
      {"icy OK", SKREL_PROTOCOL_ICY, standin_reply_text("OK2\r\n\r\n"), SKREL_OK},
      {"icy refused", SKREL_PROTOCOL_ICY, standin_reply_text("invalid password\r\n\r\n"),
       SKREL_ERR_LOGIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh());
    EXPECT_EQ(c.result, open_with(c.protocol, c.reply));
    EXPECT_EQ(c.result, skrel_get_errno(handle));
    if (c.result == SKREL_OK) {
      EXPECT_EQ(SKREL_STATE_CONNECTED, handle->state);
      skrel_close(handle);
    } else {
      expect_unconnected();
    }
  }
}

// The reply is judged only once its blank line is there: a status that
// arrives whole only in a later read is still read right.
TEST_F(SkrelLogin, ReplyInPiecesLongerThanOneRead) {
  std::string reply = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 60; ++i)
    reply += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  reply += "\r\n";
  ASSERT_GT(reply.size(), 2000u);
  EXPECT_EQ(SKREL_OK, open_with(SKREL_PROTOCOL_HTTP, standin_reply_pieces(reply, 700, 10)));
}

TEST_F(SkrelLogin, EndlessHeadIsRefused) {
  standin_reply_t reply = standin_reply_pieces(std::string(70000, 'x'), 8192, 0);
  EXPECT_EQ(SKREL_ERR_LOGIN, open_with(SKREL_PROTOCOL_XAUDIOCAST, reply));
  expect_unconnected();
}

TEST_F(SkrelLogin, ServerClosingBeforeAnsweringIsASocketError) {
  EXPECT_EQ(SKREL_ERR_SOCKET, open_with(SKREL_PROTOCOL_HTTP, standin_reply_hang_up()));
  expect_unconnected();
  standin_set_close_on_accept(server.get(), true);
  EXPECT_EQ(SKREL_ERR_SOCKET, open_with(SKREL_PROTOCOL_ICY, standin_reply_http(200)));
  expect_unconnected();
}

// A server that accepts and never answers costs the bound, not for ever.
TEST_F(SkrelLogin, ServerThatNeverAnswersFailsAfterTheBound) {
  const lowered_io_bound bound;
  uint64_t begin = timing_get_time();
  EXPECT_EQ(SKREL_ERR_SOCKET, open_with(SKREL_PROTOCOL_HTTP, standin_reply_silent()));
  uint64_t took = timing_get_time() - begin;
  EXPECT_GE(took, bound.kMs - 100);
  EXPECT_LT(took, bound.kMs + 3000);
  expect_unconnected();
  EXPECT_TRUE(standin_wait_peer_closed(server.get(), 0, kWaitMs));
}

std::atomic<int> stop_requested{0};
int stop_check() { return stop_requested.load(); }

// Once the socket module's interrupt check asks to stop, the wait for the
// reply gives up within a slice: the login fails and the socket is closed.
TEST_F(SkrelLogin, StopEndsTheWaitForTheReply) {
  stop_requested = 0;
  sock_set_interrupt_check(stop_check);
  std::thread helper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_requested = 1;
  });
  uint64_t begin = timing_get_time();
  EXPECT_EQ(SKREL_ERR_SOCKET, open_with(SKREL_PROTOCOL_HTTP, standin_reply_silent()));
  EXPECT_LT(timing_get_time() - begin, 1000u);
  helper.join();
  sock_set_interrupt_check(nullptr);
  expect_unconnected();
  EXPECT_TRUE(standin_wait_peer_closed(server.get(), 0, kWaitMs));
}

TEST_F(SkrelLogin, NothingListeningCannotConnect) {
  int port = standin_port(server.get());
  server.reset();
  skrel_set_port(handle, static_cast<unsigned short>(port));
  EXPECT_EQ(SKREL_ERR_CONNECT, skrel_open(handle));
  EXPECT_EQ(SKREL_ERR_CONNECT, skrel_get_errno(handle));
  EXPECT_EQ(SKREL_STATE_UNCONNECTED, handle->state);
}

TEST_F(SkrelLogin, OpenRefusesIncompleteSettings) {
  const struct {
    const char* what;
    void (*spoil)(skrel_t*);
    int result;
  } cases[] = {
      {"no host", [](skrel_t* h) { skrel_set_host(h, nullptr); }, SKREL_ERR_ARGUMENT},
      {"no password", [](skrel_t* h) { skrel_set_password(h, nullptr); }, SKREL_ERR_ARGUMENT},
      {"port 0", [](skrel_t* h) { skrel_set_port(h, 0); }, SKREL_ERR_ARGUMENT},
      {"ogg over icy",
       [](skrel_t* h) {
         skrel_set_format(h, SKREL_FORMAT_OGG);
         skrel_set_protocol(h, SKREL_PROTOCOL_ICY);
       },
       SKREL_ERR_UNSUPPORTED},
      {"ogg over xaudiocast",
       [](skrel_t* h) {
         skrel_set_format(h, SKREL_FORMAT_OGG);
         skrel_set_protocol(h, SKREL_PROTOCOL_XAUDIOCAST);
       },
       SKREL_ERR_UNSUPPORTED},
      {"empty host", [](skrel_t* h) { skrel_set_host(h, ""); }, SKREL_ERR_CONNECT},
      // The ICY login goes to the port + 1, which 65535 does not have.
      {"icy on port 65535",
       [](skrel_t* h) {
         skrel_set_port(h, 65535);
         skrel_set_protocol(h, SKREL_PROTOCOL_ICY);
       },
       SKREL_ERR_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh());
    c.spoil(handle);
    EXPECT_EQ(c.result, skrel_open(handle));
    EXPECT_EQ(c.result, skrel_get_errno(handle));
    expect_unconnected();
  }
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_open(nullptr));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_close(nullptr));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_get_connected(nullptr));
}

// A control byte in any text setting that goes into a request line would end
// that line and make the rest of the text a line of its own: the open is
// refused before anything is sent.
TEST_F(SkrelLogin, ControlBytesInSettingsAreRefusedBeforeAnythingIsSent) {
  const struct {
    const char* what;
    unsigned protocol;
    int (*set)(skrel_t*, const char*);
    const char* value;
  } cases[] = {
      {"name", SKREL_PROTOCOL_HTTP, skrel_set_name, "Evil\r\nX-Injected: yes"},
      {"genre", SKREL_PROTOCOL_HTTP, skrel_set_genre, "g\r\n\r\nGET /admin/other HTTP/1.0"},
      {"mount", SKREL_PROTOCOL_HTTP, skrel_set_mount, "/live HTTP/1.0\r\nX-Injected: yes"},
      {"agent", SKREL_PROTOCOL_HTTP, skrel_set_agent, "a\r\nX-Injected: yes"},
      {"user", SKREL_PROTOCOL_HTTP, skrel_set_user, "u\n"},
      {"url", SKREL_PROTOCOL_HTTP, skrel_set_url, "http://u/\rX"},
      {"description", SKREL_PROTOCOL_HTTP, skrel_set_description, "tab\there"},
      {"host", SKREL_PROTOCOL_HTTP, skrel_set_host, "127.0.0.1\n"},
      {"icy password", SKREL_PROTOCOL_ICY, skrel_set_password, "pw\nicy-name:X-Injected"},
      {"icy url", SKREL_PROTOCOL_ICY, skrel_set_url, "http://u/\nicy-pub:1"},
      {"xaudiocast password", SKREL_PROTOCOL_XAUDIOCAST, skrel_set_password,
       "pw /m\nX-Injected: yes"},
      {"xaudiocast genre", SKREL_PROTOCOL_XAUDIOCAST, skrel_set_genre, "rock\x7f"},
      {"xaudiocast dumpfile", SKREL_PROTOCOL_XAUDIOCAST, skrel_set_dumpfile,
       "dump\nX-Injected: yes"},
      {"audio information", SKREL_PROTOCOL_ICY,
       [](skrel_t* h, const char* v) { return skrel_set_audio_info(h, "bitrate", v); },
       "128\nX-Injected: yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    skrel_free(handle);
    new_handle();  // on the same server
    skrel_set_protocol(handle, c.protocol);
    ASSERT_EQ(SKREL_OK, c.set(handle, c.value));
    EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_open(handle));
    EXPECT_STREQ("Nonsensical arguments", skrel_get_error(handle));
    expect_unconnected();
  }
  // Bytes from 0x80 up are no control bytes.  The server's first connection
  // is this login: none of the refused ones got as far as connecting.
  skrel_free(handle);
  new_handle();
  skrel_set_name(handle, "Caf\xc3\xa9 ~");
  ASSERT_EQ(SKREL_OK, open_with(SKREL_PROTOCOL_HTTP, standin_reply_http(200)));
  ASSERT_TRUE(standin_wait_heads(server.get(), "", 1, kWaitMs));
  EXPECT_EQ(1u, standin_connections(server.get()).size());
  EXPECT_NE(std::string::npos,
            standin_connection(server.get(), 0).head.find("\r\novo-name: Caf\xc3\xa9 ~\r\n"));
}

TEST(SkrelSettings, ControlBytes) {
  const struct {
    const char* text;
    int clean;
  } cases[] = {{nullptr, 1}, {"", 1},     {"plain text ~", 1}, {"\x80\xff", 1}, {"\t", 0},
               {"a\rb", 0},  {"a\nb", 0}, {"\x1f", 0},         {"\x7f", 0},     {" ", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(c.clean, skrel_text_clean(c.text));
  }
}

TEST_F(SkrelLogin, HttpWithoutUserFailsBeforeSending) {
  skrel_set_user(handle, nullptr);
  EXPECT_EQ(SKREL_ERR_MEMORY, open_with(SKREL_PROTOCOL_HTTP, standin_reply_http(200)));
  expect_unconnected();
  ASSERT_TRUE(standin_wait_peer_closed(server.get(), 0, kWaitMs));
  EXPECT_EQ("", standin_connection(server.get(), 0).head);
}

TEST_F(SkrelLogin, OpenCloseAndQueryStates) {
  EXPECT_EQ(SKREL_ERR_NOT_CONNECTED, skrel_get_connected(handle));
  ASSERT_EQ(SKREL_OK, open_with(SKREL_PROTOCOL_HTTP, standin_reply_http(200)));
  handle->error = SKREL_ERR_BUSY;
  EXPECT_EQ(SKREL_ERR_CONNECTED, skrel_open(handle));
  EXPECT_EQ(SKREL_ERR_BUSY, skrel_get_errno(handle));  // not recorded
  EXPECT_EQ(SKREL_OK, skrel_close(handle));
  EXPECT_EQ(0u, handle->starttime);
  EXPECT_EQ(0u, handle->senttime);
  EXPECT_EQ(nullptr, handle->format_data);
  EXPECT_EQ(SKREL_ERR_NOT_CONNECTED, skrel_close(handle));
  EXPECT_EQ(SKREL_ERR_NOT_CONNECTED, skrel_get_errno(handle));
  EXPECT_TRUE(standin_wait_peer_closed(server.get(), 0, kWaitMs));
}

// A format plug-in that cannot be opened fails the login: the handle ends
// unconnected and nothing of the connection stays open.
TEST_F(SkrelLogin, FormatPluginThatCannotOpenLeavesTheHandleUnconnected) {
  handle->format = 7;  // no plug-in has this format
  EXPECT_EQ(SKREL_ERR_ARGUMENT, open_with(SKREL_PROTOCOL_HTTP, standin_reply_http(200)));
  expect_unconnected();
  EXPECT_TRUE(standin_wait_peer_closed(server.get(), 0, kWaitMs));
}

// Non-blocking mode: the login proceeds one step per query.
TEST_F(SkrelLogin, NonBlockingLogin) {
  skrel_set_nonblocking(handle, 1);
  standin_set_reply(server.get(), standin_reply_pieces("HTTP/1.0 200 OK\r\n\r\n", 4, 20));
  int rc = skrel_open(handle);
  EXPECT_EQ(SKREL_ERR_BUSY, rc);
  EXPECT_EQ(SKREL_ERR_BUSY, skrel_get_errno(handle));
  uint64_t deadline = timing_get_time() + kWaitMs;
  while (rc == SKREL_ERR_BUSY && timing_get_time() < deadline) {
    timing_sleep(2);
    rc = skrel_get_connected(handle);
  }
  EXPECT_EQ(SKREL_ERR_CONNECTED, rc);
  EXPECT_EQ(SKREL_STATE_CONNECTED, handle->state);
}

// After a reconnect nothing of the old connection's write queue goes out:
// the new connection carries its login and the new data only.
TEST_F(SkrelLogin, ReconnectSendsNothingOfTheOldQueue) {
  skrel_set_nonblocking(handle, 1);
  int rc = skrel_open(handle);  // SKREL_OK when the reply is there within the open
  for (uint64_t d = timing_get_time() + kWaitMs; rc == SKREL_ERR_BUSY && timing_get_time() < d;)
    rc = skrel_get_connected(handle);
  ASSERT_TRUE(rc == SKREL_OK || rc == SKREL_ERR_CONNECTED) << rc;
  standin_set_stalled(server.get(), true);
  std::string frames = mp3_frames(200);
  for (int i = 0; i < 10000 && skrel_queue_length(handle) == 0; ++i)
    ASSERT_EQ(SKREL_OK, skrel_send(handle, bytes_of(frames), frames.size()));
  ASSERT_GT(skrel_queue_length(handle), 0);
  EXPECT_EQ(SKREL_OK, skrel_close(handle));
  EXPECT_EQ(0, skrel_queue_length(handle));
  standin_set_stalled(server.get(), false);

  skrel_set_nonblocking(handle, 0);
  ASSERT_EQ(SKREL_OK, skrel_open(handle));
  std::string new_data = mp3_frame(9, 0, true);
  ASSERT_EQ(SKREL_OK, skrel_send(handle, bytes_of(new_data), new_data.size()));
  ASSERT_TRUE(standin_wait_data(server.get(), 1, new_data.size(), kWaitMs));
  standin_conn_t second = standin_connection(server.get(), 1);
  EXPECT_EQ(kHttpNone, second.head);
  EXPECT_TRUE(second.data == new_data);
}

// A server that stops reading: the send that finds the socket stuck for the
// bound fails with a socket error; the handle stays as it was until closed.
TEST_F(SkrelLogin, StalledServerFailsTheSendAfterTheBound) {
  const lowered_io_bound bound;
  ASSERT_EQ(SKREL_OK, open_with(SKREL_PROTOCOL_HTTP, standin_reply_http(200)));
  standin_set_stalled(server.get(), true);
  std::string frames = mp3_frames(100);
  uint64_t begin = timing_get_time();
  int rc = SKREL_OK;
  while (rc == SKREL_OK && timing_get_time() - begin < 60000)
    rc = skrel_send(handle, bytes_of(frames), frames.size());
  uint64_t took = timing_get_time() - begin;
  EXPECT_EQ(SKREL_ERR_SOCKET, rc);
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_get_errno(handle));
  EXPECT_GE(took, bound.kMs);
  EXPECT_LT(took, bound.kMs + 5000);
  EXPECT_EQ(SKREL_STATE_CONNECTED, handle->state);
  EXPECT_EQ(SKREL_OK, skrel_close(handle));
}

TEST(SkrelBase64, EncodesGroupsWithPadding) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {{"", ""},
               {"a", "YQ=="},
               {"ab", "YWI="},
               {"abc", "YWJj"},
               {"source:secret", "c291cmNlOnNlY3JldA=="},
               {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    char* out = skrel_base64_encode(c.text);
    EXPECT_STREQ(c.encoded, out) << c.text;
    free(out);
  }
}

TEST(SkrelBase64, AuthorisationHeader) {
  skrel_t* h = skrel_new();
  EXPECT_EQ(nullptr, skrel_basic_auth_header(h));  // no password
  skrel_set_password(h, "p w");
  skrel_set_user(h, "dj");
  char* header = skrel_basic_auth_header(h);
  EXPECT_STREQ("Authorization: Basic ZGo6cCB3\r\n", header);
  free(header);
  EXPECT_EQ(nullptr, skrel_basic_auth_header(nullptr));
  skrel_free(h);
}

// The completeness rule over bytes cut into queue buffers.
TEST(SkrelResponse, CompleteAtTheFirstBlankLine) {
  const struct {
    std::string bytes;
    int complete;
  } cases[] = {
      {"", 0},
      {"OK\n", 0},
      {"OK\r\n", 0},
      {"\n\n", 1},
      {"OK\r\n\r\n", 1},
      {"OK\n\r\n", 1},
      {"OK\n\r\r\r\nmore", 1},
      {"a\nb\nc\n", 0},
      {"a\n \n", 0},
      {std::string(4095, 'x') + "\n\n", 1},  // across a buffer boundary
      {std::string(4095, 'x') + "\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    skrel_queue q = {};
    skrel_queue_append(&q, bytes_of(c.bytes), c.bytes.size());
    EXPECT_EQ(c.complete, skrel_response_complete(&q)) << c.bytes.substr(0, 20);
    skrel_queue_free(&q);
  }
}

TEST(SkrelResponse, Judgements) {
  const struct {
    const char* bytes;
    int http;
    int ok;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", SKREL_OK, SKREL_OK},
      {"HTTP/1.1 204 No Content\r\n\r\n", SKREL_OK, SKREL_ERR_LOGIN},
      {"HTTP/1.0 199 Early\r\n\r\n", SKREL_ERR_LOGIN, SKREL_ERR_LOGIN},
      {"HTTP/1.0 99999999999999999999 OK\r\n\r\n", SKREL_ERR_LOGIN, SKREL_OK},
      {"HTTP/1.0 -200 OK\r\n\r\n", SKREL_ERR_LOGIN, SKREL_OK},
      {"garbage\n\n", SKREL_ERR_LOGIN, SKREL_ERR_LOGIN},
      {"O\nK\n\n", SKREL_ERR_LOGIN, SKREL_ERR_LOGIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    size_t len = strlen(c.bytes);
    EXPECT_EQ(c.http, skrel_judge_http_response(bytes_of(c.bytes), len, "/m"));
    EXPECT_EQ(c.ok, skrel_judge_ok_response(bytes_of(c.bytes), len));
  }
}

TEST(SkrelReadHeader, ReadsUpToTheBlankLine) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::string input = "Head: 1\r\nX: y\r\n\r\nbody";
  ASSERT_EQ(static_cast<ssize_t>(input.size()), write(fds[1], input.data(), input.size()));
  char buffer[64];
  EXPECT_EQ(1, skrel_read_header(fds[0], buffer, sizeof buffer));
  EXPECT_STREQ("Head: 1\nX: y\n\n", buffer);
  char rest[5] = {};
  EXPECT_EQ(4, read(fds[0], rest, 4));  // the body is left unread
  EXPECT_STREQ("body", rest);

  ASSERT_EQ(6, write(fds[1], "abcdef", 6));
  char small[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(0, skrel_read_header(fds[0], small, sizeof small));  // buffer full
  EXPECT_EQ('-', small[3]);
  EXPECT_EQ(0, skrel_read_header(fds[0], small, 1));
  close(fds[1]);
  EXPECT_EQ(0, skrel_read_header(fds[0], buffer, sizeof buffer));  // peer closed
  close(fds[0]);
}

}  // namespace

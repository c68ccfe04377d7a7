// The connection handle: defaults, setters and getters, recorded errors.
#include "client/skrel.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "client/skrel_internal.h"
#include "support/scoped.h"

namespace {

using handle_ptr = owned_ptr<skrel_t, skrel_free>;

// Pretends the handle is logged in (or connecting) for the setters' state test.
struct fake_state {
  fake_state(skrel_t* h, int state) : handle(h) { handle->state = state; }
  ~fake_state() { handle->state = SKREL_STATE_UNCONNECTED; }
  skrel_t* handle;
};

TEST(SkrelHandle, NewHandleHasTheDefaults) {
  handle_ptr h(skrel_new());
  ASSERT_TRUE(h);
  EXPECT_STREQ("localhost", skrel_get_host(h.get()));
  EXPECT_EQ(8000, skrel_get_port(h.get()));
  EXPECT_STREQ("source", skrel_get_user(h.get()));
  EXPECT_STREQ("libskrel/2.2.1", skrel_get_agent(h.get()));
  EXPECT_EQ(unsigned{SKREL_FORMAT_OGG}, skrel_get_format(h.get()));
  EXPECT_EQ(unsigned{SKREL_PROTOCOL_HTTP}, skrel_get_protocol(h.get()));
  EXPECT_EQ(0u, skrel_get_public(h.get()));
  EXPECT_EQ(0u, skrel_get_nonblocking(h.get()));
  EXPECT_EQ(nullptr, skrel_get_audio_info(h.get(), "bitrate"));
  for (const char* text :
       {skrel_get_password(h.get()), skrel_get_mount(h.get()), skrel_get_name(h.get()),
        skrel_get_url(h.get()), skrel_get_genre(h.get()), skrel_get_description(h.get()),
        skrel_get_dumpfile(h.get())})
    EXPECT_EQ(nullptr, text);
  EXPECT_EQ(SKREL_OK, skrel_get_errno(h.get()));
  EXPECT_EQ(SKREL_STATE_UNCONNECTED, h->state);
}

// Every text setter stores a copy, refuses while connected (recorded), and
// empties the field on a missing text with -5.
TEST(SkrelHandle, TextSettersAndGetters) {
  const struct {
    const char* name;
    int (*set)(skrel_t*, const char*);
    const char* (*get)(const skrel_t*);
  } fields[] = {
      {"host", skrel_set_host, skrel_get_host},
      {"password", skrel_set_password, skrel_get_password},
      {"name", skrel_set_name, skrel_get_name},
      {"url", skrel_set_url, skrel_get_url},
      {"genre", skrel_set_genre, skrel_get_genre},
      {"agent", skrel_set_agent, skrel_get_agent},
      {"user", skrel_set_user, skrel_get_user},
      {"description", skrel_set_description, skrel_get_description},
      {"dumpfile", skrel_set_dumpfile, skrel_get_dumpfile},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.name);
    handle_ptr h(skrel_new());
    char value[] = "some value";
    EXPECT_EQ(SKREL_OK, f.set(h.get(), value));
    value[0] = 'X';  // the handle keeps its own copy
    EXPECT_STREQ("some value", f.get(h.get()));
    EXPECT_EQ(SKREL_ERR_ARGUMENT, f.set(nullptr, "x"));
    EXPECT_EQ(nullptr, f.get(nullptr));
    {
      fake_state connected(h.get(), SKREL_STATE_CONNECTED);
      h->error = SKREL_ERR_UNSUPPORTED;
      EXPECT_EQ(SKREL_ERR_CONNECTED, f.set(h.get(), "other"));
      // The dump file's refusal is the one that is not recorded.
      EXPECT_EQ(strcmp(f.name, "dumpfile") == 0 ? SKREL_ERR_UNSUPPORTED : SKREL_ERR_CONNECTED,
                skrel_get_errno(h.get()));
      EXPECT_STREQ("some value", f.get(h.get()));
    }
    EXPECT_EQ(SKREL_ERR_MEMORY, f.set(h.get(), nullptr));
    EXPECT_EQ(SKREL_ERR_MEMORY, skrel_get_errno(h.get()));
    EXPECT_EQ(nullptr, f.get(h.get()));
  }
}

TEST(SkrelHandle, MountGetsItsLeadingSlash) {
  handle_ptr h(skrel_new());
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"bramlo", "/bramlo"}, {"/bramlo", "/bramlo"}, {"", "/"}, {"a/b", "/a/b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(SKREL_OK, skrel_set_mount(h.get(), c.given));
    EXPECT_STREQ(c.stored, skrel_get_mount(h.get()));
  }
  h->error = SKREL_ERR_LOGIN;
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_mount(h.get(), nullptr));
  EXPECT_EQ(SKREL_ERR_LOGIN, skrel_get_errno(h.get()));
  EXPECT_STREQ("/a/b", skrel_get_mount(h.get()));
  fake_state connected(h.get(), SKREL_STATE_RESPONSE_PENDING);
  EXPECT_EQ(SKREL_ERR_CONNECTED, skrel_set_mount(h.get(), "x"));
}

// The numeric setters: value, state, result and whether it was recorded.
TEST(SkrelHandle, NumericSettersCheckInTheirOrder) {
  constexpr int kKeep = 99;  // marks "the last error was left alone"
  const struct {
    const char* what;
    int (*set)(skrel_t*, unsigned int);
    unsigned int value;
    bool connected;
    int result;
    int recorded;
  } cases[] = {
      {"public 1", skrel_set_public, 1, false, SKREL_OK, SKREL_OK},
      {"public 2", skrel_set_public, 2, false, SKREL_ERR_ARGUMENT, kKeep},
      {"public 2 connected", skrel_set_public, 2, true, SKREL_ERR_ARGUMENT, kKeep},
      {"public 1 connected", skrel_set_public, 1, true, SKREL_ERR_CONNECTED, SKREL_ERR_CONNECTED},
      {"format mp3", skrel_set_format, SKREL_FORMAT_MP3, false, SKREL_OK, SKREL_OK},
      {"format 2", skrel_set_format, 2, false, SKREL_ERR_UNSUPPORTED, SKREL_ERR_UNSUPPORTED},
      {"format 2 connected", skrel_set_format, 2, true, SKREL_ERR_CONNECTED, SKREL_ERR_CONNECTED},
      {"protocol http", skrel_set_protocol, SKREL_PROTOCOL_HTTP, false, SKREL_OK, SKREL_OK},
      {"protocol xaudiocast", skrel_set_protocol, SKREL_PROTOCOL_XAUDIOCAST, false, SKREL_OK,
       SKREL_OK},
      {"protocol icy", skrel_set_protocol, SKREL_PROTOCOL_ICY, false, SKREL_OK, SKREL_OK},
      {"protocol 3", skrel_set_protocol, 3, false, SKREL_ERR_UNSUPPORTED, SKREL_ERR_UNSUPPORTED},
      {"protocol -1", skrel_set_protocol, static_cast<unsigned int>(-1), false,
       SKREL_ERR_UNSUPPORTED, SKREL_ERR_UNSUPPORTED},
      {"nonblocking 1", skrel_set_nonblocking, 1, false, SKREL_OK, kKeep},
      {"nonblocking 2", skrel_set_nonblocking, 2, false, SKREL_ERR_ARGUMENT, kKeep},
      {"nonblocking 1 connected", skrel_set_nonblocking, 1, true, SKREL_ERR_CONNECTED,
       SKREL_ERR_CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handle_ptr h(skrel_new());
    h->error = kKeep;
    fake_state state(h.get(), c.connected ? SKREL_STATE_CONNECTED : SKREL_STATE_UNCONNECTED);
    EXPECT_EQ(c.result, c.set(h.get(), c.value));
    EXPECT_EQ(c.recorded, skrel_get_errno(h.get()));
    EXPECT_EQ(SKREL_ERR_ARGUMENT, c.set(nullptr, 0));
  }
}

TEST(SkrelHandle, NumericGettersReadBackWhatWasSet) {
  handle_ptr h(skrel_new());
  EXPECT_EQ(SKREL_OK, skrel_set_port(h.get(), 0));
  EXPECT_EQ(0, skrel_get_port(h.get()));
  EXPECT_EQ(SKREL_OK, skrel_set_port(h.get(), 65535));
  EXPECT_EQ(65535, skrel_get_port(h.get()));
  skrel_set_public(h.get(), 1);
  skrel_set_format(h.get(), SKREL_FORMAT_MP3);
  skrel_set_protocol(h.get(), SKREL_PROTOCOL_ICY);
  skrel_set_nonblocking(h.get(), 1);
  EXPECT_EQ(1u, skrel_get_public(h.get()));
  EXPECT_EQ(unsigned{SKREL_FORMAT_MP3}, skrel_get_format(h.get()));
  EXPECT_EQ(unsigned{SKREL_PROTOCOL_ICY}, skrel_get_protocol(h.get()));
  EXPECT_EQ(1u, skrel_get_nonblocking(h.get()));
  for (unsigned int v : {skrel_get_public(nullptr), skrel_get_format(nullptr),
                         skrel_get_protocol(nullptr), skrel_get_nonblocking(nullptr)})
    EXPECT_EQ(0u, v);
  EXPECT_EQ(0, skrel_get_port(nullptr));
  fake_state connected(h.get(), SKREL_STATE_CONNECT_PENDING);
  EXPECT_EQ(SKREL_ERR_CONNECTED, skrel_set_port(h.get(), 1));
  EXPECT_EQ(65535, skrel_get_port(h.get()));
}

TEST(SkrelHandle, LastErrorFollowsTheSetters) {
  handle_ptr h(skrel_new());
  EXPECT_EQ(SKREL_ERR_UNSUPPORTED, skrel_set_format(h.get(), 7));
  EXPECT_EQ(SKREL_OK, skrel_set_nonblocking(h.get(), 0));
  EXPECT_EQ(SKREL_ERR_UNSUPPORTED, skrel_get_errno(h.get()));
  EXPECT_EQ(SKREL_OK, skrel_set_host(h.get(), "example"));
  EXPECT_EQ(SKREL_OK, skrel_get_errno(h.get()));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_get_errno(nullptr));
}

TEST(SkrelHandle, AudioInformation) {
  handle_ptr h(skrel_new());
  fake_state connected(h.get(), SKREL_STATE_CONNECTED);  // works in every state
  EXPECT_EQ(SKREL_OK, skrel_set_audio_info(h.get(), "bitrate", "128"));
  EXPECT_EQ(SKREL_OK, skrel_set_audio_info(h.get(), "bitrate", "192"));
  EXPECT_STREQ("192", skrel_get_audio_info(h.get(), "bitrate"));
  EXPECT_EQ(nullptr, h->audio_info->next);  // still one pair
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_audio_info(h.get(), nullptr, "1"));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_get_errno(h.get()));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_audio_info(h.get(), "bitrate", nullptr));
  EXPECT_STREQ("192", skrel_get_audio_info(h.get(), "bitrate"));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_set_audio_info(nullptr, "bitrate", "1"));
  EXPECT_EQ(nullptr, skrel_get_audio_info(nullptr, "bitrate"));
  EXPECT_EQ(nullptr, skrel_get_audio_info(h.get(), "Bitrate"));
}

TEST(SkrelHandle, ErrorTexts) {
  handle_ptr h(skrel_new());
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "No error"},          {-1, "Nonsensical arguments"},
      {-2, "Couldn't connect"}, {-3, "Login failed"},
      {-4, "Socket error"},     {-5, "Out of memory"},
      {-6, "Unknown error"},    {-7, "Cannot set parameter while connected"},
      {-8, "Not connected"},    {-9, "This libskrel doesn't support the requested option"},
      {-10, "Socket is busy"},  {-11, "Unknown error"},
      {1, "Unknown error"},
  };
  for (const auto& c : cases) {
    h->error = c.code;
    EXPECT_STREQ(c.text, skrel_get_error(h.get())) << c.code;
  }
  EXPECT_STREQ("Invalid skrel_t", skrel_get_error(nullptr));
}

TEST(SkrelHandle, Version) {
  EXPECT_STREQ("2.2.1", skrel_version(nullptr, nullptr, nullptr));
  int major = 0, minor = 0, patch = 0;
  EXPECT_STREQ("2.2.1", skrel_version(&major, &minor, &patch));
  EXPECT_EQ(2, major);
  EXPECT_EQ(2, minor);
  EXPECT_EQ(1, patch);
}

// Run under the leak checker: every text is released.
TEST(SkrelHandle, FreeReleasesEverything) {
  skrel_t* h = skrel_new();
  for (auto set : {skrel_set_host, skrel_set_password, skrel_set_mount, skrel_set_name,
                   skrel_set_url, skrel_set_genre, skrel_set_description, skrel_set_user,
                   skrel_set_agent, skrel_set_dumpfile})
    EXPECT_EQ(SKREL_OK, set(h, "text"));
  skrel_set_audio_info(h, "bitrate", "128");
  skrel_set_audio_info(h, "channels", "2");
  skrel_free(h);
  skrel_free(nullptr);
}

TEST(SkrelHandle, InitAndShutdownAreIdempotent) {
  skrel_init();
  skrel_init();
  skrel_shutdown();
  skrel_shutdown();
  skrel_init();
  handle_ptr h(skrel_new());
  EXPECT_TRUE(h);
}

}  // namespace

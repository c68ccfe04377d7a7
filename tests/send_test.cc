// The send loop's decisions: the output buffer size and the reconnect gate.
#include "stream/send.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "app/log.h"
#include "client/skrel.h"
#include "support/timing.h"
#include "tests/support/refused_port.h"

namespace {

TEST(OutputSize, GrowsForTheEncoderWorstCase) {
  const struct {
    int samples, out_rate, in_rate, size;
    int64_t wanted;
  } cases[] = {
      {1152, 44100, 44100, 32768, 0},        // usual chunk: fits
      {20454, 44100, 44100, 32768, 0},       // 20454 * 1.25 + 7200 = 32767
      {20455, 44100, 44100, 32768, 0},       // exactly the size: still fits
      {20456, 44100, 44100, 32768, 58340},   // beyond it: 2.5 * n + 7200
      {20000, 44100, 22050, 32768, 107200},  // resampling up doubles the output
      {20000, 22050, 44100, 32768, 0},       // resampling down never grows it
      {20000, -1, 44100, 32768, 0},          // rate not known yet: as the input
      {16000, 48000, 32000, 32768, 67200},   // 24000 samples out
      // Beyond what an int holds: the caller's growth fails instead of
      // taking a wrapped size.
      {20000, 2000000000, 44100, 32768, 2267580897},
      {184320, 2000000000, 8000, 32768, 115200007200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(c.wanted, bramlo_stream_output_size(c.samples, c.out_rate, c.in_rate, c.size));
  }
}

TEST(StreamOpen, FailedAttemptGatesTheNextForASecond) {
  refused_port refused;
  skrel_t* handle = skrel_new();
  ASSERT_NE(nullptr, handle);
  skrel_set_host(handle, "127.0.0.1");
  skrel_set_port(handle, refused.port);
  skrel_set_mount(handle, "/live");
  skrel_set_password(handle, "secret");
  skrel_set_format(handle, SKREL_FORMAT_MP3);
  bramlo_stream_t stream = {};
  stream.handle = handle;

  // The gate counts seconds of the monotonic clock, which a step of the wall
  // clock does not move.
  const int64_t before = timing_monotonic_s();
  EXPECT_EQ(-1, bramlo_stream_open(&stream));
  EXPECT_EQ(1, stream.errors);
  EXPECT_GE(stream.next_connect, before + 1);
  EXPECT_LE(stream.next_connect, timing_monotonic_s() + 1);
  const std::string text = bramlo_log_get_error();
  EXPECT_EQ("Mount failed on http://127.0.0.1:" + std::to_string(refused.port) +
                "/live, error: Couldn't connect",
            text);

  // Within the same second no attempt is made and nothing is counted.
  if (bramlo_stream_now() < stream.next_connect) {
    EXPECT_EQ(-1, bramlo_stream_open(&stream));
    EXPECT_EQ(1, stream.errors);
    EXPECT_EQ(text, bramlo_log_get_error());
  }

  // A gate of 0 allows an attempt at once.
  stream.next_connect = 0;
  EXPECT_EQ(-1, bramlo_stream_open(&stream));
  EXPECT_EQ(2, stream.errors);

  // A send on an unconnected handle connects first and fails the same way.
  stream.next_connect = 0;
  const unsigned char byte = 0;
  EXPECT_EQ(-1, bramlo_stream_send(&stream, &byte, 1));
  EXPECT_EQ(3, stream.errors);
  skrel_free(handle);

  // A handle without a mount point prints it as "(null)" behind a "/".
  skrel_t* bare = skrel_new();
  ASSERT_NE(nullptr, bare);
  skrel_set_host(bare, "127.0.0.1");
  skrel_set_port(bare, refused.port);
  bramlo_stream_t unnamed = {};
  unnamed.handle = bare;
  EXPECT_EQ(-1, bramlo_stream_open(&unnamed));
  EXPECT_EQ(0, std::string(bramlo_log_get_error())
                   .rfind("Mount failed on http://127.0.0.1:" + std::to_string(refused.port) +
                              "/(null), error: ",
                          0))
      << bramlo_log_get_error();
  skrel_free(bare);
}

// The library refuses a line break in the host or the mount; the failure text
// shows each as a blank, so that it cannot start a log line of its own.
TEST(StreamOpen, LineBreaksInTheHostOrMountShowAsBlanks) {
  const struct {
    const char* host;
    const char* mount;
    const char* shown;
  } cases[] = {
      {"127.0.0.1\r\nX-Injected: yes", "/live", "127.0.0.1  X-Injected: yes:8000/live"},
      {"127.0.0.1", "/li\nve\r", "127.0.0.1:8000/li ve "},
      {"127.0.0.1", "\r\n", "127.0.0.1:8000/  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    skrel_t* handle = skrel_new();
    ASSERT_NE(nullptr, handle);
    skrel_set_host(handle, c.host);
    skrel_set_port(handle, 8000);
    skrel_set_mount(handle, c.mount);
    skrel_set_password(handle, "secret");
    bramlo_stream_t stream = {};
    stream.handle = handle;
    EXPECT_EQ(-1, bramlo_stream_open(&stream));
    EXPECT_EQ(std::string("Mount failed on http://") + c.shown + ", error: Nonsensical arguments",
              bramlo_log_get_error());
    skrel_free(handle);
  }
}

}  // namespace

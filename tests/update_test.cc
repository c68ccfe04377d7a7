// Metadata updates against the stand-in server: reach, delays, limits and order.
#include "stream/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "client/skrel.h"
#include "stream/metadata.h"
#include "support/timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/refused_port.h"
#include "tests/support/wait.h"
#include "tools/standin/standin.h"

namespace {

using bramlo_testing::log_capture;

// The decoded "song" value of a metadata request head.
std::string song_of(const std::string& head) {
  size_t start = head.find("&song=");
  if (start == std::string::npos) return "<no song>";
  start += 6;
  size_t end = head.find(' ', start);
  std::string encoded = head.substr(start, end - start), decoded;
  for (size_t i = 0; i < encoded.size(); i++) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += encoded[i];
    }
  }
  return decoded;
}

bool wait_idle() {
  for (int i = 0; i < 1000; i++) {
    if (bramlo_metadata_update_running() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug lines on: their formatting runs on the update threads' small stacks.
    bramlo_config.verbose = 1;
    servers_[0].reset(standin_start(nullptr));
    servers_[1].reset(standin_start(nullptr));
    ASSERT_TRUE(servers_[0]);
    ASSERT_TRUE(servers_[1]);
    const int unreachable = refused_.port;
    ASSERT_GT(unreachable, 0);
    // The unreachable stream sits between the two that answer.
    const struct {
      int port;
      const char* mount;
    } streams[] = {{standin_port(servers_[0].get()), "/one"},
                   {unreachable, "/gone"},
                   {standin_port(servers_[1].get()), "/three"}};
    bramlo_stream_t** link = &bramlo_config.streams;
    int i = 0;
    for (const auto& s : streams) {
      bramlo_stream_t* stream = streams_[i++] = bramlo_setup_new_stream();
      ASSERT_NE(nullptr, stream);
      stream->handle = skrel_new();
      ASSERT_NE(nullptr, stream->handle);
      skrel_set_host(stream->handle, "127.0.0.1");
      skrel_set_port(stream->handle, static_cast<unsigned short>(s.port));
      skrel_set_password(stream->handle, "secret");
      skrel_set_protocol(stream->handle, SKREL_PROTOCOL_HTTP);
      skrel_set_mount(stream->handle, s.mount);
      skrel_set_agent(stream->handle, "bramlo-test");
      bramlo_setup_set_string(&stream->mount, s.mount);
      bramlo_metadata_set_connected(stream, 1);
      *link = stream;
      link = &stream->next;
    }
  }
  void TearDown() override {
    EXPECT_TRUE(wait_idle());
    bramlo_metadata_set_request(nullptr);
    bramlo_config.playlist.get_metadata = nullptr;
    bramlo_setup_free_config(&bramlo_config);
  }

  // The songs of the metadata requests that server i received, in order.
  std::vector<std::string> songs(int i) {
    std::vector<std::string> out;
    for (const auto& c : standin_find(servers_[i].get(), "GET ")) out.push_back(song_of(c.head));
    return out;
  }

  bool wait_requests(size_t count) {
    return standin_wait_heads(servers_[0].get(), "GET ", count, 5000) &&
           standin_wait_heads(servers_[1].get(), "GET ", count, 5000) && wait_idle();
  }

  standin_ptr servers_[2];
  const refused_port refused_;  // where the second stream cannot connect
  bramlo_stream_t* streams_[3] = {nullptr, nullptr, nullptr};  // /one, /gone, /three
};

// A latch that test stand-ins for the playlist module and for the request
// wait on until the test opens it.
struct latch_t {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;    // the next caller waits
  bool entered = false;  // a caller is waiting
  bool open = false;

  void arm() {
    std::lock_guard<std::mutex> guard(mutex);
    armed = true;
    entered = open = false;
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return;
    armed = false;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
  }
};
latch_t latch;

// The first request after latch.arm() stalls until the latch opens.
int stalling_request(const skrel_t* handle, const skrel_metadata_t* metadata) {
  latch.pass();
  return skrel_set_metadata(handle, metadata);
}

// A playlist module without metadata whose first answer after latch.arm()
// stalls (the update asks it while it holds the metadata lock).
char* stalling_playlist_metadata(void) {
  latch.pass();
  return nullptr;
}

// The song text for tags, a title alone and the file name, on both reachable
// streams although the one between them cannot be reached.
TEST_F(UpdateTest, SongTextReachesEveryReachableStream) {
  const struct {
    const char* artist;
    const char* title;
    const char* song;
  } cases[] = {
      {"A", "T", "A - T"},
      {nullptr, "T", "T"},
      {"A", nullptr, "Artist - Song"},
      {nullptr, nullptr, "Artist - Song"},
      {"Ünïcode & co", "100% = yes?", "Ünïcode & co - 100% = yes?"},
  };
  bramlo_metadata_set_filename("/music/Artist - Song.mp3");
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.song);
    bramlo_metadata_set(c.artist, c.title);
    log_capture capture;
    bramlo_metadata_update(0);
    expected.push_back(c.song);
    bool done = wait_requests(expected.size());
    const std::string log = capture.end();
    ASSERT_TRUE(done);
    // Only the streams that were reached report the update.
    EXPECT_NE(std::string::npos,
              log.find("DEBUG: Updated metadata on /one to: " + std::string(c.song) + "\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("DEBUG: Updated metadata on /three to: ")) << log;
    EXPECT_EQ(std::string::npos, log.find("/gone")) << log;
  }
  EXPECT_EQ(expected, songs(0));
  EXPECT_EQ(expected, songs(1));
  auto request = standin_find(servers_[0].get(), "GET ");
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(0u, request[0].head.find("GET /admin/metadata?mode=updinfo&mount=/one&song="));
  EXPECT_NE(std::string::npos, request[0].head.find("User-Agent: bramlo-test\r\n"));
  EXPECT_NE(std::string::npos, request[0].head.find("Authorization: Basic "));
}

// A delayed update sends the values of the moment it wakes.
TEST_F(UpdateTest, DelayedUpdateSendsTheValuesWhenItWakes) {
  bramlo_metadata_set("Old", "Track");
  const int64_t start = timing_monotonic_ms();
  bramlo_metadata_update(1);
  bramlo_metadata_set("New", "Track");
  ASSERT_TRUE(wait_requests(1));
  EXPECT_GE(timing_monotonic_ms() - start, 500);
  EXPECT_EQ(std::vector<std::string>{"New - Track"}, songs(0));
}

// No more than 16 updates run at once; a 17th is skipped, not queued.  The
// updates are held while they collect, each waiting for the one before it.
TEST_F(UpdateTest, SeventeenthConcurrentUpdateIsSkipped) {
  bramlo_metadata_set("A", "T");
  latch.arm();
  bramlo_config.playlist.get_metadata = stalling_playlist_metadata;
  for (int i = 0; i < kBramloMaxUpdateThreads + 1; i++) bramlo_metadata_update(0);
  EXPECT_EQ(kBramloMaxUpdateThreads, bramlo_metadata_update_running());
  ASSERT_TRUE(latch.wait_entered());
  latch.release();
  ASSERT_TRUE(wait_idle());
  // Each mount has the text; updates that found a later one's claim on a mount
  // sent nothing there.
  for (int i = 0; i < 2; i++) {
    auto s = songs(i);
    ASSERT_FALSE(s.empty());
    EXPECT_GE(static_cast<size_t>(kBramloMaxUpdateThreads), s.size());
    EXPECT_EQ("A - T", s.back());
  }
  const size_t before = songs(0).size();
  bramlo_metadata_update(0);  // room again
  ASSERT_TRUE(standin_wait_heads(servers_[0].get(), "GET ", before + 1, 5000));
}

// Only streams whose connection is up get an update: a stream whose login was
// refused, or that has not connected yet, may be a mount of another source.
TEST_F(UpdateTest, UnconnectedStreamsGetNoUpdate) {
  bramlo_metadata_set("A", "T");
  bramlo_metadata_set_connected(streams_[0], 0);
  bramlo_metadata_update(0);
  ASSERT_TRUE(standin_wait_heads(servers_[1].get(), "GET ", 1, 5000));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(songs(0).empty());
  EXPECT_EQ(std::vector<std::string>{"A - T"}, songs(1));
}

// Delayed requests made while one is pending join it: one thread, one request
// per mount, and a stream that connected meanwhile is among its targets.  Once
// it has collected, the next delayed request starts a new update.
TEST_F(UpdateTest, DelayedRequestsJoinThePendingUpdate) {
  bramlo_metadata_set_connected(streams_[2], 0);
  bramlo_metadata_set("A", "T");
  bramlo_metadata_update(1);
  bramlo_metadata_set_connected(streams_[2], 1);
  bramlo_metadata_update(1);
  bramlo_metadata_update(1);
  EXPECT_EQ(1, bramlo_metadata_update_running());
  bramlo_metadata_set("B", "T");
  ASSERT_TRUE(wait_requests(1));
  EXPECT_EQ(std::vector<std::string>{"B - T"}, songs(0));
  EXPECT_EQ(std::vector<std::string>{"B - T"}, songs(1));

  bramlo_metadata_update(1);
  EXPECT_EQ(1, bramlo_metadata_update_running());
  ASSERT_TRUE(wait_requests(2));
  EXPECT_EQ(2u, songs(0).size());
}

// When each mount's first request was made, on the monotonic clock.
std::mutex request_times_mutex;
std::map<std::string, int64_t> first_request_ms;
int timed_request(const skrel_t* handle, const skrel_metadata_t* metadata) {
  {
    std::lock_guard<std::mutex> guard(request_times_mutex);
    first_request_ms.emplace(skrel_get_mount(handle), timing_monotonic_ms());
  }
  return skrel_set_metadata(handle, metadata);
}
int64_t first_request_at(const char* mount) {
  std::lock_guard<std::mutex> guard(request_times_mutex);
  auto it = first_request_ms.find(mount);
  return it == first_request_ms.end() ? -1 : it->second;
}

// Each connection's update comes half a second after it, and a mount whose
// connections keep coming holds back only its own: /one reconnects every
// 0.2 s for 3 s, /three connects once, 0.3 s in.  /three's request is made
// about half a second after its connection; /one's only once it has settled.
// The delayed updates share one thread.
TEST_F(UpdateTest, AMountThatKeepsReconnectingHoldsBackOnlyItsOwnUpdate) {
  {
    std::lock_guard<std::mutex> guard(request_times_mutex);
    first_request_ms.clear();
  }
  bramlo_metadata_set_request(timed_request);
  bramlo_metadata_set("A", "T");
  const int64_t start = timing_monotonic_ms();
  const auto wait_until = [start](int64_t ms) {
    while (timing_monotonic_ms() < start + ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return timing_monotonic_ms();
  };
  int64_t three_connected = 0, one_last = 0;
  for (int64_t step = 0; step <= 15; step++) {
    one_last = wait_until(step * 200);
    bramlo_metadata_update(1, streams_[0]);
    if (step == 1) {
      three_connected = wait_until(300);
      bramlo_metadata_update(1, streams_[2]);
    }
    EXPECT_GE(1, bramlo_metadata_update_running());
  }
  ASSERT_TRUE(wait_requests(1));
  const int64_t three = first_request_at("/three") - three_connected;
  EXPECT_GE(three, 500);
  EXPECT_LE(three, 800);
  EXPECT_GE(first_request_at("/one") - one_last, 500);
  EXPECT_EQ(std::vector<std::string>{"A - T"}, songs(0));
  EXPECT_EQ(std::vector<std::string>{"A - T"}, songs(1));
}

// An update whose request to /one stalls, and a later one collected meanwhile:
// /one still ends with the later text, sent after the stalled request, and the
// earlier update sends nothing to /three, which already has the later text.
TEST_F(UpdateTest, StalledEarlierUpdateNeverLeavesItsTextLast) {
  latch.arm();
  bramlo_metadata_set_request(stalling_request);
  bramlo_metadata_set("Old", "Track");
  bramlo_metadata_update(0);
  ASSERT_TRUE(latch.wait_entered());
  bramlo_metadata_set("New", "Track");
  bramlo_metadata_update(0);
  // The later update is done (it left its text for /one to the stalled one).
  for (int i = 0; i < 1000 && bramlo_metadata_update_running() > 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(1, bramlo_metadata_update_running());
  ASSERT_TRUE(standin_wait_heads(servers_[1].get(), "GET ", 1, 5000));
  latch.release();
  ASSERT_TRUE(standin_wait_heads(servers_[0].get(), "GET ", 2, 5000));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ((std::vector<std::string>{"Old - Track", "New - Track"}), songs(0));
  EXPECT_EQ(std::vector<std::string>{"New - Track"}, songs(1));
}

}  // namespace

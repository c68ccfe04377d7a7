// Byte queues, the send path and pacing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/skrel_internal.h"
#include "support/sock.h"
#include "support/timing.h"
#include "tests/fixtures/skrel_fixtures.h"

namespace {

std::string contents(const skrel_queue& q) {
  unsigned char* block = nullptr;
  int64_t n = skrel_queue_collect(q.head, &block);
  std::string out(reinterpret_cast<char*>(block), n > 0 ? static_cast<size_t>(n) : 0);
  free(block);
  return out;
}

TEST(SkrelQueue, AppendFillsBuffersOfFixedSize) {
  skrel_queue q = {};
  EXPECT_EQ(SKREL_OK, skrel_queue_append(&q, nullptr, 0));
  EXPECT_EQ(nullptr, q.head);
  std::string bytes(4097, 'x');
  bytes[4096] = 'y';
  EXPECT_EQ(SKREL_OK, skrel_queue_append(&q, bytes_of(bytes), bytes.size()));
  ASSERT_NE(nullptr, q.head);
  ASSERT_NE(nullptr, q.head->next);
  EXPECT_EQ(4096u, q.head->len);
  EXPECT_EQ(1u, q.head->next->len);
  EXPECT_EQ(q.head, q.head->next->prev);
  EXPECT_EQ(4097u, q.len);
  EXPECT_EQ(SKREL_OK, skrel_queue_append(&q, bytes_of("zz"), 2));
  EXPECT_EQ(bytes + "zz", contents(q));
  skrel_queue_free(&q);
  EXPECT_EQ(nullptr, q.head);
  EXPECT_EQ(0u, q.len);
  unsigned char* block = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(0, skrel_queue_collect(q.head, &block));
  EXPECT_EQ(nullptr, block);
}

// Short texts are formatted on the stack, long ones on the heap; both whole.
TEST(SkrelQueue, FormattedAppend) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    SCOPED_TRACE(len);
    skrel_t* h = skrel_new();
    std::string text(len, 'a');
    if (len > 0) text.back() = 'z';
    h->error = SKREL_ERR_LOGIN;
    EXPECT_EQ(SKREL_OK, skrel_queue_printf(h, "%s", text.c_str()));
    EXPECT_EQ(SKREL_OK, h->error);
    EXPECT_EQ(text, contents(h->wqueue));
    EXPECT_EQ(SKREL_OK, skrel_queue_printf(h, "<%d:%s>", 42, "x"));
    EXPECT_EQ(text + "<42:x>", contents(h->wqueue));
    skrel_queue_free(&h->wqueue);
    skrel_free(h);
  }
}

TEST(SkrelSend, RawSendWritesThrough) {
  paired_handle p;
  std::string data = "hello";
  EXPECT_EQ(5, skrel_send_raw(p.handle, bytes_of(data), data.size()));
  EXPECT_EQ(0, skrel_queue_length(p.handle));
  EXPECT_EQ("hello", p.drain(5));
}

// What the socket does not take waits in the queue; later bytes line up
// behind it and everything arrives in order.
TEST(SkrelSend, PartialWriteIsQueuedAndFlushedInOrder) {
  paired_handle p(/*nonblocking=*/true, /*mp3=*/false, /*send_buffer=*/4096);
  std::string first(1 << 20, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7);
  std::string second = "the tail";
  EXPECT_EQ(static_cast<int>(first.size()),
            skrel_send_raw(p.handle, bytes_of(first), first.size()));
  int64_t queued = skrel_queue_length(p.handle);
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, static_cast<int64_t>(first.size()));
  EXPECT_EQ(static_cast<int>(second.size()),
            skrel_send_raw(p.handle, bytes_of(second), second.size()));
  EXPECT_EQ(queued + static_cast<int64_t>(second.size()), skrel_queue_length(p.handle));

  std::string expected = first + second;
  std::string got;
  while (got.size() < expected.size()) {
    int rc = skrel_send_raw(p.handle, nullptr, 0);  // a flush
    ASSERT_TRUE(rc == SKREL_OK || rc == SKREL_ERR_BUSY) << rc;
    got += p.drain(1);
  }
  EXPECT_EQ(SKREL_OK, skrel_send_raw(p.handle, nullptr, 0));
  EXPECT_EQ(0, skrel_queue_length(p.handle));
  EXPECT_TRUE(got == expected);
}

TEST(SkrelSend, FlushOfAFullSocketContinuesWhereItStopped) {
  paired_handle p(/*nonblocking=*/true, /*mp3=*/false, /*send_buffer=*/4096);
  std::string block(256 * 1024, 'q');
  skrel_queue_append(&p.handle->wqueue, bytes_of(block), block.size());
  EXPECT_EQ(SKREL_ERR_BUSY, skrel_queue_flush(p.handle));
  EXPECT_EQ(SKREL_ERR_BUSY, skrel_get_errno(p.handle));
  uint32_t left = p.handle->wqueue.len;
  EXPECT_LT(left, block.size());
  std::string got;
  while (got.size() < block.size()) {
    skrel_queue_flush(p.handle);
    got += p.drain(1);
  }
  EXPECT_EQ(block, got);
}

TEST(SkrelSend, NotConnected) {
  skrel_t* h = skrel_new();
  EXPECT_EQ(SKREL_ERR_NOT_CONNECTED, skrel_send(h, bytes_of("x"), 1));
  EXPECT_EQ(SKREL_ERR_NOT_CONNECTED, skrel_get_errno(h));
  h->error = SKREL_OK;
  EXPECT_EQ(SKREL_ERR_NOT_CONNECTED, skrel_send_raw(h, bytes_of("x"), 1));
  EXPECT_EQ(SKREL_OK, skrel_get_errno(h));  // not recorded
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_send(nullptr, bytes_of("x"), 1));
  EXPECT_EQ(SKREL_ERR_ARGUMENT, skrel_send_raw(nullptr, bytes_of("x"), 1));
  EXPECT_EQ(-1, skrel_queue_length(nullptr));
  skrel_free(h);
}

TEST(SkrelSend, ClosedPeerIsASocketError) {
  paired_handle p;
  close(p.peer);
  p.peer = -1;
  std::string frames = mp3_frames(3);
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_send(p.handle, bytes_of(frames), frames.size()));
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_get_errno(p.handle));
}

TEST(SkrelSend, FirstSendStartsTheClock) {
  paired_handle p;
  EXPECT_EQ(0u, p.handle->starttime);
  uint64_t before = timing_get_time();
  std::string frames = mp3_frames(2);
  EXPECT_EQ(SKREL_OK, skrel_send(p.handle, bytes_of(frames), frames.size()));
  EXPECT_GE(p.handle->starttime, before);
  EXPECT_EQ(2u * 26122u, p.handle->senttime);
  uint64_t started = p.handle->starttime;
  EXPECT_EQ(SKREL_OK, skrel_send(p.handle, nullptr, 0));  // a flush
  EXPECT_EQ(started, p.handle->starttime);
  EXPECT_EQ(frames, p.drain(frames.size()));
}

TEST(SkrelPacing, SyncSleepsUntilTheMediaTimeIsDue) {
  skrel_t* h = skrel_new();
  uint64_t begin = timing_get_time();
  skrel_sync(h);  // nothing credited: at once
  EXPECT_LT(timing_get_time() - begin, 200u);
  EXPECT_EQ(0, skrel_delay(h));

  // 1 000 000 us credited and 400 ms gone: 600 ms to wait.
  h->starttime = timing_get_time() - 400;
  h->senttime = 1000000;
  int delay = skrel_delay(h);
  EXPECT_GE(delay, 500);
  EXPECT_LE(delay, 600);
  begin = timing_get_time();
  skrel_sync(h);
  uint64_t slept = timing_get_time() - begin;
  EXPECT_GE(slept, 500u);
  EXPECT_LT(slept, 1500u);

  h->senttime = 1000999;  // still counts as 1000 ms
  h->starttime = timing_get_time() - 1000;
  EXPECT_LE(skrel_delay(h), 0);
  begin = timing_get_time();
  skrel_sync(h);
  EXPECT_LT(timing_get_time() - begin, 200u);

  h->starttime = timing_get_time() - 3000;  // behind the wall clock
  EXPECT_LE(skrel_delay(h), -1990);
  EXPECT_EQ(0, skrel_delay(nullptr));
  skrel_sync(nullptr);
  skrel_free(h);
}

// The socket module's interrupt check, as the program installs it: once it
// asks to stop, a blocking wait of the library gives up within a slice even
// when no signal interrupts it (the signal came just before the wait).
std::atomic<int> stop_requested{0};
int stop_check() { return stop_requested.load(); }

class SkrelInterrupt : public testing::Test {
 protected:
  void SetUp() override {
    stop_requested = 0;
    sock_set_interrupt_check(stop_check);
  }
  void TearDown() override {
    if (helper.joinable()) helper.join();
    sock_set_interrupt_check(nullptr);
  }
  void stop_after(int ms) {
    helper = std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      stop_requested = 1;
    });
  }
  // Milliseconds since start.
  static uint64_t since(uint64_t start) { return timing_get_time() - start; }
  std::thread helper;
};

// A peer that takes nothing: the blocking send would wait 10 s for room.
TEST_F(SkrelInterrupt, StopEndsTheWaitForRoom) {
  paired_handle p(/*nonblocking=*/false, /*mp3=*/false, /*send_buffer=*/4096);
  std::string block(1 << 20, 's');
  stop_after(100);
  uint64_t start = timing_get_time();
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_send_raw(p.handle, bytes_of(block), block.size()));
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_get_errno(p.handle));
  EXPECT_LT(since(start), 1000u);
  // Still asked to stop: the next send gives up at its first wait.
  start = timing_get_time();
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_send_raw(p.handle, bytes_of(block), block.size()));
  EXPECT_LT(since(start), static_cast<uint64_t>(kSockInterruptSliceMs));
}

// The pacing sleep: five seconds ahead of the clock, cut short by the stop.
TEST_F(SkrelInterrupt, StopEndsThePacingSleep) {
  skrel_t* h = skrel_new();
  h->starttime = timing_get_time();
  h->senttime = 5000000;
  stop_after(100);
  uint64_t start = timing_get_time();
  skrel_sync(h);
  EXPECT_GE(since(start), 90u);
  EXPECT_LT(since(start), 1000u);
  start = timing_get_time();
  skrel_sync(h);  // asked to stop already: no sleep
  EXPECT_LT(since(start), 100u);
  skrel_free(h);
}

}  // namespace

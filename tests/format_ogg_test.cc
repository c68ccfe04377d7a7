// The Ogg format plug-in on a logged-in handle whose socket is one end of a
// socket pair: what reaches the other end is exactly what was forwarded.  And
// an Ogg handle against the loopback stand-in server: the login announces Ogg,
// the pages arrive as sent, and sending is paced by the pages' time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "client/ogg_internal.h"
#include "client/skrel.h"
#include "client/skrel_internal.h"
#include "support/timing.h"
#include "tests/fixtures/ogg_fixtures.h"
#include "tests/support/wait.h"
#include "tools/standin/standin.h"

namespace {

struct ogg_handle {
  ogg_handle() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair";
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    self = skrel_new();
    self->socket = fds[0];
    self->state = SKREL_STATE_CONNECTED;
    EXPECT_EQ(SKREL_OK, skrel_ogg_open(self));
  }
  ~ogg_handle() {
    skrel_close(self);  // closes fds[0]
    skrel_free(self);
    close(fds[1]);
  }
  ogg_handle(const ogg_handle&) = delete;

  int send(const unsigned char* data, size_t len) {
    const int result = skrel_send(self, data, len);
    unsigned char buffer[65536];
    for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;)
      received.insert(received.end(), buffer, buffer + n);
    return result;
  }
  int send(const ogg_bytes& bytes) { return send(bytes.data(), bytes.size()); }
  skrel_ogg_state* state() const { return static_cast<skrel_ogg_state*>(self->format_data); }
  std::vector<skrel_ogg_codec*> codecs() const {
    std::vector<skrel_ogg_codec*> out;
    for (auto* c = state()->head; c != nullptr; c = c->next) out.push_back(c);
    return out;
  }

  int fds[2] = {-1, -1};
  skrel_t* self = nullptr;
  ogg_bytes received;
};

// The handle's media time after each page, sent one page per call.
std::vector<uint64_t> times_per_page(const ogg_fixture& pages) {
  ogg_handle h;
  std::vector<uint64_t> out;
  for (const auto& page : pages) {
    EXPECT_EQ(0, h.send(page.bytes));
    out.push_back(h.self->senttime);
  }
  EXPECT_EQ(ogg_join(pages), h.received);
  return out;
}

ogg_fixture without_last_page(ogg_fixture pages) {
  pages.pop_back();
  return pages;
}

// Closes and frees a handle that talks to the stand-in server.
struct handle_guard {
  ~handle_guard() {
    skrel_close(self);
    skrel_free(self);
  }
  skrel_t* self;
};

}  // namespace

TEST(OggFormat, OpenInstallsHooksAndCloseReleases) {
  ogg_handle h;
  EXPECT_EQ(skrel_ogg_send, h.self->send);
  EXPECT_EQ(skrel_ogg_close, h.self->close);
  ASSERT_NE(nullptr, h.state());
  EXPECT_EQ(1, h.state()->bos);
  EXPECT_EQ(nullptr, h.state()->head);
  EXPECT_EQ(0, h.send(ogg_join(vorbis_fixture_stream(1, 44100, 1, 4410))));
  skrel_ogg_close(h.self);  // with a record and a partial page nowhere: nothing leaks
  EXPECT_EQ(nullptr, h.self->format_data);
  h.self->state = SKREL_STATE_UNCONNECTED;  // the plug-in is gone: close only the socket
  close(h.fds[0]);
}

// Every audio page credits what its granule position adds, truncated; the
// stream's last page is cut off because the encoder trims its granule.
TEST(OggFormat, VorbisPagesCreditTheirSamples) {
  const auto pages = without_last_page(vorbis_fixture_stream(1, 44100, 1, 44100, 128));
  const auto times = times_per_page(pages);
  uint64_t expected = 0;
  int64_t granule = 0;
  size_t audio_pages = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].granulepos > 0) {
      expected += (pages[i].granulepos - granule) * 1000000 / 44100;
      granule = pages[i].granulepos;
      ++audio_pages;
    }
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(expected, times[i]);
  }
  EXPECT_GT(audio_pages, 10u);
  EXPECT_GT(expected, 900000u);
}

// A zero-length packet after every 20th audio packet (decoders take no
// samples from it) leaves the stream's time as it is without them; with pages
// of about 4 KB nearly every page holds one.
TEST(OggFormat, VorbisEmptyPacketsKeepTheTime) {
  const auto plain = vorbis_fixture_stream(1, 44100, 1, 88200, 4096);
  const auto holed = vorbis_fixture_stream(1, 44100, 1, 88200, 4096, 20);
  ASSERT_GT(ogg_join(holed).size(), ogg_join(plain).size());  // a lacing byte per empty packet
  const uint64_t expected = times_per_page(plain).back();
  EXPECT_GT(expected, 1900000u);
  // Each page's time is truncated on its own: a microsecond per page apart.
  EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(times_per_page(holed).back()),
              static_cast<double>(holed.size()));
}

// Beginning pages without end: only the first streams of the chain get a
// record, the rest are forwarded untimed; the next chain starts afresh.
TEST(OggFormat, BeginningPagesPastTheLimitGetNoRecord) {
  const auto ident = vorbis_fixture_headers(44100, 1)[0];
  ogg_fixture flood;
  for (int serial = 0; serial < 1000; ++serial)
    flood.push_back(ogg_paginate(serial, {{{ident, 0}}}, false)[0]);
  const auto late = vorbis_fixture_stream(2000, 44100, 1, 4410);  // of the same chain
  const auto next = vorbis_fixture_stream(3000, 44100, 1, 4410);  // begins the next chain
  ogg_handle h;
  for (const auto& page : flood) ASSERT_EQ(0, h.send(page.bytes));  // read back as it goes
  auto codecs = h.codecs();
  ASSERT_EQ(kSkrelOggMaxStreams, codecs.size());
  EXPECT_EQ(static_cast<int>(kSkrelOggMaxStreams) - 1, codecs.front()->stream.serialno);
  EXPECT_EQ(0, codecs.back()->stream.serialno);
  ASSERT_EQ(0, h.send(ogg_join(late)));
  EXPECT_EQ(kSkrelOggMaxStreams, h.codecs().size());
  EXPECT_EQ(0u, h.self->senttime);
  ASSERT_EQ(0, h.send(ogg_join(next)));
  ASSERT_EQ(1u, h.codecs().size());
  EXPECT_EQ(3000, h.codecs()[0]->stream.serialno);
  EXPECT_EQ(times_per_page(next).back(), h.self->senttime);
  ogg_bytes all = ogg_join(flood);
  for (const auto* part : {&late, &next}) {
    const auto bytes = ogg_join(*part);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(all, h.received);
}

TEST(OggFormat, OneTimedRecordPerStream) {
  ogg_handle h;
  const auto vorbis = vorbis_fixture_stream(1, 44100, 1, 4410);
  EXPECT_EQ(0, h.send(ogg_join(ogg_multiplex({theora_fixture_stream(2, 3), vorbis}))));
  const auto codecs = h.codecs();
  ASSERT_EQ(2u, codecs.size());
  EXPECT_EQ(1, codecs[0]->stream.serialno);  // newest first
  EXPECT_EQ(skrel_vorbis_read_page, codecs[0]->read_page);
  EXPECT_EQ(2, codecs[1]->stream.serialno);
  EXPECT_EQ(skrel_theora_read_page, codecs[1]->read_page);
  EXPECT_EQ(std::max(codecs[0]->senttime, codecs[1]->senttime), h.self->senttime);
  EXPECT_EQ(80000u, codecs[1]->senttime);  // three frames at 25 per second, the first untimed
  EXPECT_EQ(0, h.state()->bos);
}

// Whatever the pieces, the same pages go out whole and in order, and after
// each piece exactly the pages completed so far have been forwarded.
TEST(OggFormat, PiecesForwardWholePagesInOrder) {
  const auto pages =
      ogg_multiplex({theora_fixture_stream(2, 8), vorbis_fixture_stream(1, 44100, 2, 11025, 256)});
  const auto input = ogg_join(pages);
  std::vector<size_t> ends;
  for (const auto& page : pages)
    ends.push_back((ends.empty() ? 0 : ends.back()) + page.bytes.size());
  const uint64_t final_time = times_per_page(pages).back();
  for (size_t piece :
       {size_t{1}, size_t{2}, size_t{27}, size_t{1000}, size_t{4096}, input.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    ogg_handle h;
    for (size_t fed = 0; fed < input.size();) {
      const size_t n = std::min(piece, input.size() - fed);
      ASSERT_EQ(0, h.send(input.data() + fed, n));
      fed += n;
      const auto complete = std::upper_bound(ends.begin(), ends.end(), fed);
      const size_t expected = complete == ends.begin() ? 0 : *(complete - 1);
      ASSERT_EQ(expected, h.received.size()) << "after " << fed << " bytes";
    }
    EXPECT_EQ(input, h.received);
    EXPECT_EQ(final_time, h.self->senttime);
  }
}

// The multiplex runs at the pace of the stream furthest ahead.
TEST(OggFormat, MultiplexedTimeFollowsTheStreamAhead) {
  const auto theora = theora_fixture_stream(2, 12);
  const auto vorbis = without_last_page(vorbis_fixture_stream(1, 44100, 1, 22050, 128));
  const auto mux = ogg_multiplex({theora, vorbis});
  const auto theora_times = times_per_page(theora);
  const auto vorbis_times = times_per_page(vorbis);
  const auto times = times_per_page(mux);
  size_t seen_theora = 0, seen_vorbis = 0;
  bool theora_ahead = false, vorbis_ahead = false;
  for (size_t i = 0; i < mux.size(); ++i) {
    (mux[i].serial == 2 ? seen_theora : seen_vorbis)++;
    const uint64_t t = seen_theora ? theora_times[seen_theora - 1] : 0;
    const uint64_t v = seen_vorbis ? vorbis_times[seen_vorbis - 1] : 0;
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_EQ(std::max(t, v), times[i]);
    theora_ahead |= t > v;
    vorbis_ahead |= v > t;
  }
  EXPECT_TRUE(theora_ahead && vorbis_ahead);  // the lead changed hands
}

// A second group of beginning pages releases the first chain; the new
// chain's time starts from the handle's.
TEST(OggFormat, ChainChangeReleasesRecordsAndKeepsTime) {
  const auto first = vorbis_fixture_stream(1, 44100, 1, 11025);
  const auto second =
      ogg_multiplex({vorbis_fixture_stream(5, 22050, 2, 11025), unknown_fixture_stream(6, 2)});
  ogg_fixture chain = first;
  chain.insert(chain.end(), second.begin(), second.end());
  const auto first_times = times_per_page(first);
  const auto second_times = times_per_page(second);

  ogg_handle h;
  for (const auto& page : first) ASSERT_EQ(0, h.send(page.bytes));
  ASSERT_EQ(1u, h.codecs().size());
  for (size_t i = 0; i < second.size(); ++i) {
    ASSERT_EQ(0, h.send(second[i].bytes));
    SCOPED_TRACE("page " + std::to_string(i) + " of the second chain");
    EXPECT_EQ(first_times.back() + second_times[i], h.self->senttime);
    if (i == 0) {
      ASSERT_EQ(1u, h.codecs().size());  // the first chain's record is gone
      EXPECT_EQ(5, h.codecs()[0]->stream.serialno);
      EXPECT_EQ(first_times.back(), h.codecs()[0]->senttime);
    }
  }
  EXPECT_EQ(2u, h.codecs().size());
  EXPECT_EQ(ogg_join(chain), h.received);
}

namespace {

// A single stream that no handler takes: one record without hooks, every
// page forwarded, no time.
void expect_untimed(const ogg_fixture& pages) {
  ogg_handle h;
  for (const auto& page : pages) ASSERT_EQ(0, h.send(page.bytes));
  EXPECT_EQ(ogg_join(pages), h.received);
  EXPECT_EQ(0u, h.self->senttime);
  ASSERT_EQ(1u, h.codecs().size());
  EXPECT_EQ(nullptr, h.codecs()[0]->read_page);
  EXPECT_EQ(nullptr, h.codecs()[0]->data);
}

}  // namespace

TEST(OggFormat, UnknownCodecIsForwardedUntimed) { expect_untimed(unknown_fixture_stream(3, 4)); }

// An untimed stream's record holds no serial number; it must not take the
// pages of a timed stream whose serial number is 0.
TEST(OggFormat, UntimedRecordNeverShadowsSerialZero) {
  const auto vorbis = without_last_page(vorbis_fixture_stream(0, 44100, 1, 22050, 128));
  const auto mux = ogg_multiplex({vorbis, unknown_fixture_stream(7, 6)});
  const auto vorbis_times = times_per_page(vorbis);
  EXPECT_GT(vorbis_times.back(), 0u);
  EXPECT_EQ(vorbis_times.back(), times_per_page(mux).back());
}

// libtheora refuses an identification header whose frame rate has a
// numerator of 0, so the stream is forwarded untimed.
TEST(OggFormat, TheoraFrameRateNumeratorZeroIsUntimed) {
  auto headers = theora_fixture_headers(25, 1, 6);
  std::fill(headers[0].begin() + 22, headers[0].begin() + 26, 0);  // the numerator's 32 bits
  std::vector<std::vector<ogg_fixture_packet>> packets = {{{headers[0], 0}},
                                                          {{headers[1], 0}, {headers[2], 0}}};
  for (int f = 1; f <= 4; ++f) packets.push_back({{ogg_bytes{0x40}, (1 << 6) + f}});
  expect_untimed(ogg_paginate(4, packets));
}

// Bytes between pages are dropped, and the pages after them go out in the
// same call rather than waiting for more input.
TEST(OggFormat, BytesOutsidePagesAreDropped) {
  const auto pages = vorbis_fixture_stream(1, 44100, 1, 4410);
  ogg_bytes input;
  const std::string junk = "not a page, Oggish but not one";
  for (const auto& page : pages) {
    input.insert(input.end(), junk.begin(), junk.end());
    input.insert(input.end(), page.bytes.begin(), page.bytes.end());
  }
  ogg_handle h;
  EXPECT_EQ(0, h.send(input));
  EXPECT_EQ(ogg_join(pages), h.received);
  EXPECT_EQ(times_per_page(pages).back(), h.self->senttime);
}

TEST(OggFormat, FailedForwardIsASocketError) {
  signal(SIGPIPE, SIG_IGN);
  const auto pages = vorbis_fixture_stream(1, 44100, 1, 4410);
  ogg_handle h;
  ASSERT_EQ(0, h.send(pages[0].bytes));
  close(h.fds[1]);
  h.fds[1] = -1;
  EXPECT_EQ(SKREL_ERR_SOCKET, h.send(pages[1].bytes));
  EXPECT_EQ(SKREL_ERR_SOCKET, skrel_get_errno(h.self));
}

TEST(OggStream, LoginAnnouncesOggAndPagesPaceTheStream) {
  standin_ptr server(standin_start(nullptr));
  ASSERT_NE(nullptr, server);
  handle_guard h{skrel_new()};
  ASSERT_NE(nullptr, h.self);
  ASSERT_EQ(SKREL_OK, skrel_set_host(h.self, "127.0.0.1"));
  ASSERT_EQ(SKREL_OK,
            skrel_set_port(h.self, static_cast<unsigned short>(standin_port(server.get()))));
  ASSERT_EQ(SKREL_OK, skrel_set_password(h.self, "secret"));
  ASSERT_EQ(SKREL_OK, skrel_set_mount(h.self, "/ogg"));
  ASSERT_EQ(SKREL_FORMAT_OGG, skrel_get_format(h.self));
  ASSERT_EQ(SKREL_OK, skrel_open(h.self));

  ASSERT_TRUE(standin_wait_heads(server.get(), "SOURCE /ogg HTTP/1.0\r\n", 1, 5000));
  const std::string head = standin_connection(server.get(), 0).head;
  EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/ogg\r\n")) << head;

  // Half a second of audio in small pages, sent the way the stream engine
  // sends: wait until due, then send.
  const auto pages = vorbis_fixture_stream(1, 44100, 1, 22050, 128);
  const int64_t start = timing_monotonic_ms();
  uint64_t due_us = 0;
  for (const auto& page : pages) {
    due_us = h.self->senttime;
    skrel_sync(h.self);
    ASSERT_EQ(SKREL_OK, skrel_send(h.self, page.bytes.data(), page.bytes.size()));
  }
  const int64_t elapsed_ms = timing_monotonic_ms() - start;
  EXPECT_GT(due_us, 300000u);
  // The last page went out no earlier than the time already sent before it;
  // the clocks count whole milliseconds, hence the slack of one.
  EXPECT_GE(elapsed_ms + 1, static_cast<int64_t>(due_us / 1000));

  const auto sent = ogg_join(pages);
  ASSERT_TRUE(standin_wait_data(server.get(), 0, sent.size(), 5000));
  EXPECT_EQ(std::string(sent.begin(), sent.end()), standin_connection(server.get(), 0).data);
}

// Vorbis and Theora timing handlers, driven on one codec record each with
// pages made by the codecs' own encoders and by libogg.
#include <gtest/gtest.h>

#include <string>

#include "client/ogg_internal.h"
#include "tests/fixtures/ogg_fixtures.h"

namespace {

ogg_page as_page(ogg_fixture_page& p) {
  ogg_page page;
  page.header = p.bytes.data();
  page.header_len = 27 + p.bytes[26];
  page.body = p.bytes.data() + page.header_len;
  page.body_len = static_cast<long>(p.bytes.size()) - page.header_len;
  return page;
}

// One logical stream's record, opened and fed as the Ogg plug-in does.
struct codec_harness {
  ~codec_harness() {
    if (codec.free_data != nullptr) codec.free_data(codec.data);
    ogg_stream_clear(&codec.stream);
  }
  int open(int (*handler_open)(skrel_ogg_codec*, ogg_page*), ogg_fixture_page& p) {
    ogg_page page = as_page(p);
    ogg_stream_init(&codec.stream, ogg_page_serialno(&page));
    ogg_stream_pagein(&codec.stream, &page);
    const int result = handler_open(&codec, &page);
    codec.headers = 1;
    return result;
  }
  int read(ogg_fixture_page& p) {
    ogg_page page = as_page(p);
    ogg_stream_pagein(&codec.stream, &page);
    return codec.read_page(&codec, &page);
  }
  skrel_ogg_codec codec{};
};

const ogg_bytes kShort{0x00};    // audio packet of mode 0, a short block
const ogg_bytes kLong{0x02};     // audio packet of mode 1, a long block
const ogg_bytes kDamaged{0x01};  // the type bit of a header: no audio packet
const ogg_bytes kEmpty{};        // a zero-length packet

// A Vorbis stream at 44100 Hz: real headers, then one page per list.
ogg_fixture vorbis_pages(const std::vector<std::vector<ogg_bytes>>& audio) {
  const auto headers = vorbis_fixture_headers(44100, 1);
  std::vector<std::vector<ogg_fixture_packet>> pages = {{{headers[0], 0}},
                                                        {{headers[1], 0}, {headers[2], 0}}};
  for (const auto& packets : audio) {
    pages.emplace_back();
    for (const auto& data : packets) pages.back().push_back({data, 1});
  }
  return ogg_paginate(7, pages);
}

}  // namespace

TEST(OggTiming, IlogCountsSignificantBits) {
  const struct {
    uint32_t value;
    int bits;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {63, 6}, {64, 7}, {0xFFFFFFFFu, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.bits, skrel_ilog(c.value));
  }
}

TEST(OggTiming, VorbisPageTimeTruncatesAndNeverGoesBack) {
  const struct {
    int64_t samples;
    long rate;
    uint64_t us;
  } cases[] = {{4410, 44100, 100000}, {1000, 44100, 22675}, {48000, 48000, 1000000},
               {0, 44100, 0},         {-576, 44100, 0},     {4410, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " at " + std::to_string(c.rate));
    EXPECT_EQ(c.us, skrel_vorbis_page_us(c.samples, c.rate));
  }
}

TEST(OggTiming, TheoraTimeSteps) {
  EXPECT_EQ(40000.0, skrel_theora_frame_us(25, 1));
  EXPECT_DOUBLE_EQ(1001.0 / 30000.0 * 1000000.0, skrel_theora_frame_us(30000, 1001));
  EXPECT_EQ(0.0, skrel_theora_frame_us(0, 1));  // no frame rate: no time, no division
  EXPECT_EQ(7, skrel_theora_frames((2 << 6) + 5, 6));
  EXPECT_EQ(5, skrel_theora_frames(5, 0));
  const struct {
    double from, to;
    uint64_t us;
  } steps[] = {{0.0, 40000.0, 40000},
               {100.0, 100.5, 1},
               {100.0, 100.49, 0},
               {80000.0, 0.0, 0},
               {0.0, 1e300, UINT64_MAX}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.from) + " -> " + std::to_string(s.to));
    EXPECT_EQ(s.us, skrel_theora_step_us(s.from, s.to));
  }
}

TEST(OggTiming, CreditSaturatesInsteadOfWrapping) {
  skrel_ogg_codec codec{};
  codec.senttime = UINT64_MAX - 5;
  skrel_ogg_credit(&codec, 3);
  EXPECT_EQ(UINT64_MAX - 2, codec.senttime);
  skrel_ogg_credit(&codec, 10);
  EXPECT_EQ(UINT64_MAX, codec.senttime);
}

TEST(VorbisTiming, BlockSamplesOverlapPreviousBlock) {
  auto pages = vorbis_pages({});
  codec_harness h;
  ASSERT_EQ(0, h.open(skrel_vorbis_open, pages[0]));
  ASSERT_EQ(0, h.read(pages[1]));
  auto* state = static_cast<skrel_vorbis_state*>(h.codec.data);
  ASSERT_EQ(256, vorbis_info_blocksize(&state->info, 0));
  ASSERT_EQ(2048, vorbis_info_blocksize(&state->info, 1));
  const struct {
    const ogg_bytes* packet;
    int samples;
    int prev;
  } steps[] = {{&kShort, 0, 256},  // the first audio packet completes nothing
               {&kLong, 576, 2048}, {&kLong, 1024, 2048},
               {&kShort, 576, 256}, {&kDamaged, 0, 256},  // no block size: the previous one stays
               {&kShort, 128, 256}, {&kLong, 576, 2048},
               {&kEmpty, 0, 2048},  {&kLong, 1024, 2048}};
  for (const auto& s : steps) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(s.packet->data());
    packet.bytes = static_cast<long>(s.packet->size());
    EXPECT_EQ(s.samples, skrel_vorbis_block_samples(state, &packet));
    EXPECT_EQ(s.prev, state->prev_blocksize);
  }
}

TEST(VorbisTiming, HeadersThenAudioPages) {
  auto pages = vorbis_pages({{kShort},
                             {kLong},
                             {kLong, kLong},
                             {kLong, kDamaged},
                             {kDamaged, kDamaged},
                             {kLong},
                             {kEmpty, kLong, kEmpty}});
  codec_harness h;
  ASSERT_EQ(0, h.open(skrel_vorbis_open, pages[0]));
  ASSERT_NE(nullptr, h.codec.read_page);
  ASSERT_NE(nullptr, h.codec.free_data);
  EXPECT_EQ(0, h.read(pages[1]));
  EXPECT_EQ(3, h.codec.headers);
  EXPECT_EQ(0u, h.codec.senttime);
  const uint64_t expected[] = {
      0,                           // first audio packet
      13061,                       // 576 samples
      13061 + 46439,               // 2048 samples
      13061 + 46439 + 23219,       // 1024 samples; the damaged packet counts none
      13061 + 46439 + 23219,       // packets without a block size alone: nothing
      13061 + 46439 + 23219 * 2,   // 1024 samples after the long block before them
      13061 + 46439 + 23219 * 3};  // empty packets around a long block
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, h.read(pages[2 + i]));
    EXPECT_EQ(expected[i], h.codec.senttime);
  }
}

// A stream whose headers never complete keeps offering its packets as
// headers; each rejected page is dropped whole, so nothing piles up.
TEST(VorbisTiming, RejectedHeaderCreditsNothing) {
  const auto headers = vorbis_fixture_headers(44100, 1);
  auto pages = ogg_paginate(3, {{{headers[0], 0}},
                                {{ogg_bytes{3, 'x', 'y'}, 0}},
                                {{kLong, 1}, {kLong, 1}},
                                {{kLong, 1}, {kShort, 1}}});
  codec_harness h;
  ASSERT_EQ(0, h.open(skrel_vorbis_open, pages[0]));
  for (size_t i = 1; i < pages.size(); ++i) {
    EXPECT_EQ(-1, h.read(pages[i]));
    EXPECT_EQ(0, ogg_stream_packetpeek(&h.codec.stream, nullptr));
  }
  EXPECT_EQ(1, h.codec.headers);
  EXPECT_EQ(0u, h.codec.senttime);
}

TEST(OggTiming, HandlersRefuseOtherCodecs) {
  auto vorbis = vorbis_pages({});
  auto theora = theora_fixture_stream(4, 1);
  auto unknown = unknown_fixture_stream(5, 1);
  const struct {
    const char* name;
    int (*open)(skrel_ogg_codec*, ogg_page*);
    ogg_fixture_page* page;
  } cases[] = {{"vorbis on theora", skrel_vorbis_open, &theora[0]},
               {"vorbis on unknown", skrel_vorbis_open, &unknown[0]},
               {"theora on vorbis", skrel_theora_open, &vorbis[0]},
               {"theora on unknown", skrel_theora_open, &unknown[0]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codec_harness h;
    EXPECT_EQ(-9, h.open(c.open, *c.page));
    EXPECT_EQ(nullptr, h.codec.data);
    EXPECT_EQ(nullptr, h.codec.read_page);
    EXPECT_EQ(nullptr, h.codec.free_data);
  }
}

namespace {

// A Theora stream of 25 frames per second with a key-frame shift of 6: the
// encoder's headers, then one page per data page given (granule position,
// packets completed on the page).
ogg_fixture theora_pages(const std::vector<std::pair<int64_t, int>>& data) {
  const auto headers = theora_fixture_headers(25, 1, 6);
  std::vector<std::vector<ogg_fixture_packet>> pages = {{{headers[0], 0}},
                                                        {{headers[1], 0}, {headers[2], 0}}};
  for (const auto& [granulepos, packets] : data) {
    pages.emplace_back();
    for (int i = 0; i < packets; ++i)
      pages.back().push_back({ogg_bytes{0x40, 0x00}, i + 1 == packets ? granulepos : -1});
  }
  return ogg_paginate(9, pages);
}

struct theora_step {
  int64_t granulepos;
  int packets;
  uint64_t senttime;  // the stream's time after the page
};

void run_theora(const std::vector<theora_step>& steps, uint32_t fps_numerator = 25) {
  std::vector<std::pair<int64_t, int>> data;
  for (const auto& s : steps) data.emplace_back(s.granulepos, s.packets);
  auto pages = theora_pages(data);
  codec_harness h;
  ASSERT_EQ(0, h.open(skrel_theora_open, pages[0]));
  EXPECT_EQ(1, h.codec.headers);
  EXPECT_EQ(0, h.read(pages[1]));
  EXPECT_EQ(3, h.codec.headers);
  auto* state = static_cast<skrel_theora_state*>(h.codec.data);
  EXPECT_EQ(6, state->granule_shift);
  state->info.fps_numerator = fps_numerator;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("data page " + std::to_string(i));
    EXPECT_EQ(0, h.read(pages[2 + i]));
    EXPECT_EQ(steps[i].senttime, h.codec.senttime);
  }
}

}  // namespace

TEST(TheoraTiming, FirstTimedPageSetsTheReference) {
  run_theora({{1 << 6, 1, 0},             // frame count 1 less 1 packet: frame 0, no reference yet
              {(1 << 6) + 1, 1, 0},       // frame count 2: the reference is 40000 us
              {(2 << 6) + 5, 1, 240000},  // frame count 7: 280000 - 40000
              {-1, 1, 240000},            // no packet ends on the page
              {(2 << 6) + 6, 1, 280000}});
}

TEST(TheoraTiming, ReferenceCoversTheFirstPagesPackets) {
  run_theora({{(1 << 6) + 4, 3, 0}, {(1 << 6) + 5, 1, 160000}});  // from frame 2 to frame 6
}

TEST(TheoraTiming, GranuleGoingBackCreditsNothing) {
  run_theora({{(1 << 6) + 1, 1, 0},
              {(1 << 6) + 9, 1, 360000},
              {(1 << 6) + 3, 1, 360000},     // backwards: nothing, the reference stays
              {(1 << 6) + 10, 1, 400000}});  // one frame past the furthest
}

TEST(TheoraTiming, FrameRateNumeratorZeroAdvancesNoTime) {
  run_theora({{(1 << 6) + 1, 1, 0}, {(1 << 6) + 9, 1, 0}, {(2 << 6) + 9, 1, 0}}, 0);
}

TEST(TheoraTiming, EncodedStreamOneFramePerPage) {
  auto pages = theora_fixture_stream(11, 6);
  codec_harness h;
  ASSERT_EQ(0, h.open(skrel_theora_open, pages[0]));
  size_t i = 1;
  for (; i < pages.size() && pages[i].granulepos == 0; ++i) EXPECT_EQ(0, h.read(pages[i]));
  EXPECT_EQ(3, h.codec.headers);
  // Frame 0 sets no reference, frame 1 sets it at its start, and from then
  // on every page ends one frame later.
  const uint64_t expected[] = {0, 0, 80000, 120000, 160000, 200000};
  ASSERT_EQ(std::size(expected), pages.size() - i);
  for (uint64_t us : expected) {
    EXPECT_EQ(0, h.read(pages[i++]));
    EXPECT_EQ(us, h.codec.senttime);
    EXPECT_EQ(0, ogg_stream_packetpeek(&h.codec.stream, nullptr));  // nothing piles up
  }
}

TEST(TheoraTiming, RejectedHeaderReturnsError) {
  const auto headers = theora_fixture_headers(25, 1, 6);
  auto pages = ogg_paginate(9, {{{headers[0], 0}}, {{ogg_bytes{0x81, 'j', 'u', 'n', 'k'}, 0}}});
  codec_harness h;
  ASSERT_EQ(0, h.open(skrel_theora_open, pages[0]));
  EXPECT_EQ(-1, h.read(pages[1]));
  EXPECT_EQ(1, h.codec.headers);
}

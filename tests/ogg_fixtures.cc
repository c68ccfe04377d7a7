// Ogg streams made page by page with libogg, libvorbisenc and libtheora's encoder.
#include "ogg_fixtures.h"

#include <ogg/ogg.h>
#include <theora/theoraenc.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Fixtures that cannot be made leave nothing to test.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fixture: %s\n", what);
  std::abort();
}

// Copies header and body out of the page because libogg's pointers lead into the stream's own
// buffers, which later calls on that stream may overwrite. The granule position is the one libogg
// writes for the page: that of the last packet ending on it, or -1 if none ends there.
ogg_fixture_page to_fixture(const ogg_page& page) {
  ogg_fixture_page out;
  out.bytes.assign(page.header, page.header + page.header_len);
  out.bytes.insert(out.bytes.end(), page.body, page.body + page.body_len);
  out.serial = ogg_page_serialno(&page);
  out.granulepos = ogg_page_granulepos(&page);
  out.bos = ogg_page_bos(&page) != 0;
  return out;
}

// One logical stream being paged.
struct pager {
  explicit pager(int serial) { ogg_stream_init(&stream, serial); }
  ~pager() { ogg_stream_clear(&stream); }
  // The destructor clears libogg's buffers, so a copy would free them twice.
  pager(const pager&) = delete;

  // The cast only satisfies ogg_packet's non-const pointer: ogg_stream_packetin copies the bytes,
  // so the caller's data need not outlive the call.
  void add(const unsigned char* data, long bytes, int64_t granulepos, bool eos = false) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data);
    packet.bytes = bytes;
    packet.b_o_s = packetno == 0;
    packet.e_o_s = eos;
    packet.granulepos = granulepos;
    packet.packetno = packetno++;
    ogg_stream_packetin(&stream, &packet);
  }
  // Drops the encoder's own packet number and lets the pager count, so that extra packets can be
  // slipped in between the encoder's without upsetting the numbering.
  void add(const ogg_packet& packet) {
    add(packet.packet, packet.bytes, packet.granulepos, packet.e_o_s);
  }
  // Forces out everything queued, however little it is. This is what puts a page boundary at a
  // chosen place; with nothing queued it adds no page.
  void flush(ogg_fixture* out) {
    ogg_page page;
    while (ogg_stream_flush(&stream, &page) != 0) out->push_back(to_fixture(page));
  }
  // Takes only the pages libogg considers full at `fill` body bytes. The remainder stays queued
  // for later packets or a final flush.
  void pageout(ogg_fixture* out, int fill) {
    ogg_page page;
    while (ogg_stream_pageout_fill(&stream, &page, fill) != 0) out->push_back(to_fixture(page));
  }

  ogg_stream_state stream;
  int64_t packetno = 0;
};

// Holds the four libvorbis objects an encoder needs. They are set up in order of dependence, since
// dsp is built from info and block from dsp, and cleared in reverse.
struct vorbis_encoder {
  vorbis_encoder(long rate, int channels) {
    vorbis_info_init(&info);
    require(vorbis_encode_init_vbr(&info, channels, rate, 0.1f) == 0, "vorbis_encode_init_vbr");
    vorbis_comment_init(&comment);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
  }
  ~vorbis_encoder() {
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
  }
  vorbis_encoder(const vorbis_encoder&) = delete;

  vorbis_info info;
  vorbis_comment comment;
  vorbis_dsp_state dsp;
  vorbis_block block;
};

// The codec libraries keep ownership of a packet's memory and may reuse it on a later call, so
// packets that are to be kept are copied.
ogg_bytes packet_bytes(const ogg_packet& packet) {
  return ogg_bytes(packet.packet, packet.packet + packet.bytes);
}

struct theora_encoder {
  theora_encoder(uint32_t fps_numerator, uint32_t fps_denominator, int granule_shift) {
    th_info info;
    th_info_init(&info);
    info.frame_width = info.pic_width = 16;
    info.frame_height = info.pic_height = 16;
    info.fps_numerator = fps_numerator;
    info.fps_denominator = fps_denominator;
    info.aspect_numerator = info.aspect_denominator = 1;
    info.pixel_fmt = TH_PF_420;
    info.quality = 10;
    info.keyframe_granule_shift = granule_shift;
    // The encoder keeps its own copy of the settings, so info can be cleared at once. Settings
    // libtheora refuses give a null encoder, which ends the test run in require.
    encoder = th_encode_alloc(&info);
    th_info_clear(&info);
    require(encoder != nullptr, "th_encode_alloc");
  }
  ~theora_encoder() { th_encode_free(encoder); }
  theora_encoder(const theora_encoder&) = delete;

  std::vector<ogg_bytes> headers() {
    th_comment comment;
    th_comment_init(&comment);
    std::vector<ogg_bytes> out;
    ogg_packet packet;
    // Each call yields one header, and 0 means that none is left. The headers have to be drawn
    // before the first frame is submitted.
    while (th_encode_flushheader(encoder, &comment, &packet) > 0)
      out.push_back(packet_bytes(packet));
    th_comment_clear(&comment);
    return out;
  }

  th_enc_ctx* encoder;
};

}  // namespace

ogg_fixture ogg_paginate(int serial, const std::vector<std::vector<ogg_fixture_packet>>& pages,
                         bool eos) {
  pager p(serial);
  ogg_fixture out;
  for (size_t i = 0; i < pages.size(); ++i) {
    for (size_t j = 0; j < pages[i].size(); ++j) {
      const auto& packet = pages[i][j];
      // Only the final packet of the final list can carry the end mark. With lists of 2 and 3
      // packets that is i = 1, j = 2; if the last list is empty, no packet gets it.
      const bool last = eos && i + 1 == pages.size() && j + 1 == pages[i].size();
      p.add(packet.data.data(), static_cast<long>(packet.data.size()), packet.granulepos, last);
    }
    p.flush(&out);
  }
  return out;
}

std::vector<ogg_bytes> vorbis_fixture_headers(long rate, int channels) {
  vorbis_encoder enc(rate, channels);
  ogg_packet ident, comment, setup;
  vorbis_analysis_headerout(&enc.dsp, &enc.comment, &ident, &comment, &setup);
  return {packet_bytes(ident), packet_bytes(comment), packet_bytes(setup)};
}

ogg_fixture vorbis_fixture_stream(int serial, long rate, int channels, long samples, int fill,
                                  int empty_every) {
  vorbis_encoder enc(rate, channels);
  pager p(serial);
  ogg_fixture out;
  ogg_packet ident, comment, setup;
  vorbis_analysis_headerout(&enc.dsp, &enc.comment, &ident, &comment, &setup);
  // Flushing after the ident header keeps it alone on the beginning page, as the Vorbis mapping
  // for Ogg requires. The second flush makes audio start on a fresh page.
  p.add(ident);
  p.flush(&out);
  p.add(comment);
  p.add(setup);
  p.flush(&out);

  constexpr long kChunk = 1024;
  static const unsigned char kNothing = 0;
  long audio_packets = 0;
  long done = 0;
  bool ended = false;
  while (!ended) {
    // For 4410 samples this gives four chunks of 1024, one of 314, and then 0, which takes the
    // branch that ends the input.
    const long n = std::min(kChunk, samples - done);
    if (n > 0) {
      float** buffer = vorbis_analysis_buffer(&enc.dsp, static_cast<int>(n));
      // The phase comes from the absolute position done + i, so the tone runs on smoothly across
      // chunks.
      for (long i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
          buffer[c][i] = 0.3f * static_cast<float>(std::sin((done + i) * 2 * M_PI * 440 / rate));
      vorbis_analysis_wrote(&enc.dsp, static_cast<int>(n));
      done += n;
    } else {
      // Writing 0 samples tells libvorbis that the input is over. It then marks its last packet
      // e_o_s, which is what ends the outer loop.
      vorbis_analysis_wrote(&enc.dsp, 0);
    }
    while (vorbis_analysis_blockout(&enc.dsp, &enc.block) == 1) {
      vorbis_analysis(&enc.block, nullptr);
      vorbis_bitrate_addblock(&enc.block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&enc.dsp, &packet) == 1) {
        p.add(packet);
        // Must come before the check below, so that no empty packet follows the one that ends the
        // stream.
        if (packet.e_o_s) ended = true;
        // With empty_every 20, an empty packet follows audio packets 20, 40 and so on. It repeats
        // the granule position of the packet before it, so it adds no samples to the page's
        // position.
        if (empty_every > 0 && ++audio_packets % empty_every == 0 && !ended)
          p.add(&kNothing, 0, packet.granulepos);
        p.pageout(&out, fill);
      }
    }
  }
  p.flush(&out);
  return out;
}

std::vector<ogg_bytes> theora_fixture_headers(uint32_t fps_numerator, uint32_t fps_denominator,
                                              int granule_shift) {
  theora_encoder enc(fps_numerator, fps_denominator, granule_shift);
  return enc.headers();
}

ogg_fixture theora_fixture_stream(int serial, int frames, uint32_t fps_numerator,
                                  uint32_t fps_denominator, int granule_shift) {
  theora_encoder enc(fps_numerator, fps_denominator, granule_shift);
  pager p(serial);
  ogg_fixture out;
  const auto headers = enc.headers();
  // Granule position 0 marks the header pages, and ogg_multiplex relies on it to place them ahead
  // of the data.
  p.add(headers[0].data(), static_cast<long>(headers[0].size()), 0);
  p.flush(&out);
  for (size_t i = 1; i < headers.size(); ++i)
    p.add(headers[i].data(), static_cast<long>(headers[i].size()), 0);
  p.flush(&out);

  unsigned char luma[16 * 16], chroma[8 * 8];
  // Each plane is width, height, stride and data. Both chroma planes can share one buffer because
  // they hold the same constant value.
  th_ycbcr_buffer picture = {{16, 16, 16, luma}, {8, 8, 8, chroma}, {8, 8, 8, chroma}};
  for (int f = 0; f < frames; ++f) {
    std::memset(luma, f < 3 ? 16 : 80, sizeof luma);  // a key frame, then inter frames
    std::memset(chroma, 128, sizeof chroma);
    require(th_encode_ycbcr_in(enc.encoder, picture) == 0, "th_encode_ycbcr_in");
    ogg_packet packet;
    // The flag for the last frame makes the encoder set e_o_s on its packet, and the pager passes
    // that on to the page.
    while (th_encode_packetout(enc.encoder, f + 1 == frames, &packet) > 0) {
      p.add(packet);
      p.flush(&out);
    }
  }
  return out;
}

ogg_fixture unknown_fixture_stream(int serial, int pages) {
  std::vector<std::vector<ogg_fixture_packet>> packets;
  packets.push_back({{ogg_bytes{'\x42', 'N', 'O', 'C', 'O', 'D', 'E', 'C'}, 0}});
  // Data pages start at granule position 1000, not 0, so ogg_multiplex does not take them for
  // headers. Sizes grow by a byte per page: 100 bytes at 1000, 101 at 2000.
  for (int i = 0; i < pages; ++i) packets.push_back({{ogg_bytes(100 + i, 0x55), 1000 * (i + 1)}});
  return ogg_paginate(serial, packets);
}

ogg_bytes ogg_join(const ogg_fixture& pages) {
  ogg_bytes out;
  for (const auto& page : pages) out.insert(out.end(), page.bytes.begin(), page.bytes.end());
  return out;
}

ogg_fixture ogg_multiplex(const std::vector<ogg_fixture>& streams) {
  ogg_fixture out;
  // One cursor per stream, shared by the three passes below. Cursors only move forward, so each
  // stream's pages keep their order and none is lost or repeated.
  std::vector<size_t> next(streams.size(), 0);
  for (size_t s = 0; s < streams.size(); ++s)
    while (next[s] < streams[s].size() && streams[s][next[s]].bos)
      out.push_back(streams[s][next[s]++]);
  // Stops in each stream at the first page whose granule position is not 0, so a later page at 0
  // would be left to the round robin.
  for (size_t s = 0; s < streams.size(); ++s)
    while (next[s] < streams[s].size() && streams[s][next[s]].granulepos == 0)
      out.push_back(streams[s][next[s]++]);
  // With one page left in stream A and three in B, the rounds give A1 B1, B2, B3. A round that
  // adds nothing ends the loop.
  for (bool any = true; any;) {
    any = false;
    for (size_t s = 0; s < streams.size(); ++s)
      if (next[s] < streams[s].size()) {
        out.push_back(streams[s][next[s]++]);
        any = true;
      }
  }
  return out;
}

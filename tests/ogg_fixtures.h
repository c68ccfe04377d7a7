// Ogg streams made at test time with libogg, libvorbisenc and libtheora's
// encoder, page by page, so that tests know where every page begins.
#ifndef BRAMLO_TESTS_OGG_FIXTURES_H
#define BRAMLO_TESTS_OGG_FIXTURES_H

#include <stdint.h>

#include <vector>

using ogg_bytes = std::vector<unsigned char>;

struct ogg_fixture_page {
  ogg_bytes bytes;  // header, then body
  int serial;
  int64_t granulepos;
  bool bos;
};
using ogg_fixture = std::vector<ogg_fixture_page>;

struct ogg_fixture_packet {
  ogg_bytes data;
  int64_t granulepos;
};

// Builds one page per inner list of packets, each page flushed on its own.
// The first packet of the first page begins the stream; `eos` marks the last.
ogg_fixture ogg_paginate(int serial, const std::vector<std::vector<ogg_fixture_packet>>& pages,
                         bool eos = true);

// The three header packets of a Vorbis encoder (ident, comment, setup).
std::vector<ogg_bytes> vorbis_fixture_headers(long rate, int channels);

// A Vorbis stream from the encoder: `samples` samples of a tone, its ident
// header on the first page, comment and setup on the second, then audio pages
// of about `fill` body bytes (packets may span pages).  With `empty_every`
// above 0, a zero-length packet follows every that many audio packets (a
// decoder takes no samples from it).
ogg_fixture vorbis_fixture_stream(int serial, long rate, int channels, long samples, int fill = 512,
                                  int empty_every = 0);

// The three header packets of a Theora encoder for 16x16 frames.
std::vector<ogg_bytes> theora_fixture_headers(uint32_t fps_numerator, uint32_t fps_denominator,
                                              int granule_shift);

// A Theora stream from the encoder: its headers as a Theora muxer pages them
// (ident alone, then comment and setup), then `frames` frames, one per page.
ogg_fixture theora_fixture_stream(int serial, int frames, uint32_t fps_numerator = 25,
                                  uint32_t fps_denominator = 1, int granule_shift = 6);

// A stream of a codec that nobody knows: a begin page and `pages` data pages.
ogg_fixture unknown_fixture_stream(int serial, int pages);

// All pages' bytes in order.
ogg_bytes ogg_join(const ogg_fixture& pages);

// Pages of several streams in one fixture: every stream's first page, then
// every stream's header pages (granule position 0), then the other pages in
// turn, one of each stream while any remain.
ogg_fixture ogg_multiplex(const std::vector<ogg_fixture>& streams);

#endif

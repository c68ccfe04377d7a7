/* The Ogg format plug-in and its timing handlers.  Internal to libskrel: only
 * the sources of libskrel and the library's own tests include this header.
 *
 * The plug-in reassembles the caller's bytes into Ogg pages, forwards every
 * complete page unchanged, and keeps one codec record per logical stream of
 * the current chain.  A record's timing handler (Vorbis or Theora) turns the
 * stream's pages into media time; the handle's media time follows the stream
 * that is furthest ahead. */
#ifndef BRAMLO_CLIENT_OGG_INTERNAL_H
#define BRAMLO_CLIENT_OGG_INTERNAL_H

#include <ogg/ogg.h>
#include <stddef.h>
#include <stdint.h>
#include <theora/theora.h>
#include <vorbis/codec.h>

#include "client/skrel.h"

/* Logical streams of one chain that get a codec record; the beginning pages
 * of further streams of that chain are forwarded untimed, without a record. */
constexpr size_t kSkrelOggMaxStreams = 32;

/* One logical stream of the current chain.  Allocated zero-filled by the
 * plug-in when the stream's first page arrives, released with the chain. */
struct skrel_ogg_codec {
  ogg_stream_state stream; /* packet assembler of the stream; cleared when no handler took it */
  int headers;             /* header packets taken so far */
  uint64_t senttime;       /* the stream's media time in microseconds */
  void* data;              /* the timing handler's private state */
  /* Times one page that has already been added to `stream`.  Missing when no
   * handler accepted the stream; then its pages are forwarded untimed. */
  int (*read_page)(skrel_ogg_codec* codec, ogg_page* page);
  void (*free_data)(void* data); /* releases `data` */
  skrel_ogg_codec* next;         /* the next older record */
};

/* The plug-in's state, held in the handle's format_data from a successful
 * login to the close of the connection. */
struct skrel_ogg_state {
  ogg_sync_state sync;   /* page synchroniser fed with every byte sent */
  skrel_ogg_codec* head; /* newest codec record; the list runs to the oldest */
  unsigned char bos;     /* 1 while the pages seen last began streams */
};

/* The plug-in's hooks.  skrel_ogg_send returns SKREL_OK, or SKREL_ERR_SOCKET
 * when a page could not be forwarded whole, or SKREL_ERR_MEMORY when memory
 * ran out; the result is also the handle's last error.  skrel_ogg_close releases everything the
 * open made. */
int skrel_ogg_send(skrel_t* self, const unsigned char* data, size_t len);
void skrel_ogg_close(skrel_t* self);

/* Sends the page's header bytes, then its body bytes: SKREL_OK, or
 * SKREL_ERR_SOCKET (recorded) when either is not wholly accepted. */
int skrel_ogg_send_page(skrel_t* self, const ogg_page* page);

/* Chooses the timing handler of a new logical stream from its first page.
 * Always SKREL_OK: a stream that no handler accepts keeps no hooks. */
int skrel_ogg_codec_open(skrel_ogg_codec* codec, ogg_page* page);
void skrel_ogg_free_codec(skrel_ogg_codec* codec);
void skrel_ogg_free_codecs(skrel_ogg_state* state); /* NULL is ignored */

/* Adds `us` to the stream's media time, saturating rather than wrapping, so
 * that a stream's time never goes backwards. */
void skrel_ogg_credit(skrel_ogg_codec* codec, uint64_t us);

/* ---- Vorbis ---- */

struct skrel_vorbis_state {
  vorbis_info info;
  vorbis_comment comment;
  int prev_blocksize; /* block size of the previous audio packet; 0 before the first */
};

/* A handler open takes the record whose `stream` holds the stream's first
 * page.  SKREL_OK: state and hooks installed; SKREL_ERR_UNSUPPORTED: not this
 * codec (the record is left as it was); SKREL_ERR_MEMORY: out of memory. */
int skrel_vorbis_open(skrel_ogg_codec* codec, ogg_page* page);
/* SKREL_OK, or SKREL_ERR_ARGUMENT when a header packet is rejected. */
int skrel_vorbis_read_page(skrel_ogg_codec* codec, ogg_page* page);
void skrel_vorbis_free(void* state);
/* Samples that the audio packet completes: 0 for the first packet of a
 * stream, and 0 for a packet without a block size (empty, or no audio packet
 * of this stream), which leaves the previous block size as it was. */
int skrel_vorbis_block_samples(skrel_vorbis_state* state, ogg_packet* packet);

/* Microseconds for a page that completes `samples` samples at `rate` Hz,
 * truncated.  A negative count or a rate of 0 credits nothing. */
constexpr uint64_t skrel_vorbis_page_us(int64_t samples, long rate) {
  return samples <= 0 || rate <= 0 ? 0 : static_cast<uint64_t>(samples * 1000000 / rate);
}
static_assert(skrel_vorbis_page_us(4410, 44100) == 100000);
static_assert(skrel_vorbis_page_us(1000, 44100) == 22675);
static_assert(skrel_vorbis_page_us(-576, 44100) == 0);

/* ---- Theora ---- */

struct skrel_theora_state {
  theora_info info;
  theora_comment comment;
  int granule_shift; /* low granule-position bits that count frames since the key frame */
  double prev_time;  /* microseconds credited up to; 0.0 = no reference yet */
};

int skrel_theora_open(skrel_ogg_codec* codec, ogg_page* page);
int skrel_theora_read_page(skrel_ogg_codec* codec, ogg_page* page);
void skrel_theora_free(void* state);

/* Number of significant bits of `v`: 0 for 0, 1 for 1, 2 for 2-3, ... */
constexpr int skrel_ilog(uint32_t v) {
  int bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}
static_assert(skrel_ilog(0) == 0 && skrel_ilog(1) == 1 && skrel_ilog(63) == 6);
static_assert(skrel_ilog(64) == 7 && skrel_ilog(0xFFFFFFFFu) == 32);

/* Microseconds per frame.  A frame rate with a numerator of 0 is no rate at
 * all: its frames take no time. */
constexpr double skrel_theora_frame_us(uint32_t numerator, uint32_t denominator) {
  return numerator == 0
             ? 0.0
             : static_cast<double>(denominator) / static_cast<double>(numerator) * 1000000.0;
}
static_assert(skrel_theora_frame_us(25, 1) == 40000.0);
static_assert(skrel_theora_frame_us(0, 1) == 0.0);

/* Frames counted up to a (non-negative) granule position: the key frame's
 * number from the high bits plus the frames since it from the low bits. */
constexpr int64_t skrel_theora_frames(int64_t granulepos, int shift) {
  const int64_t key = granulepos >> shift;
  return key + (granulepos - (key << shift));
}
static_assert(skrel_theora_frames((2 << 6) + 5, 6) == 7);
static_assert(skrel_theora_frames(1 << 6, 6) == 1);

/* Microseconds from `from` to `to`, rounded to the nearest (halves up).  Time
 * that would go backwards credits nothing; a step too large for 64 bits
 * saturates instead of overflowing the conversion. */
constexpr uint64_t skrel_theora_step_us(double from, double to) {
  const double step = to - from + 0.5;
  if (!(step >= 1.0)) return 0;  // also catches NaN
  return step >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(step);
}
static_assert(skrel_theora_step_us(0.0, 40000.0) == 40000);
static_assert(skrel_theora_step_us(80000.0, 40000.0) == 0);
static_assert(skrel_theora_step_us(0.0, 1e30) == UINT64_MAX);

#endif

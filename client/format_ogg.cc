// The Ogg format plug-in: reassembles the caller's bytes into pages, forwards
// every complete page as it is, and times the pages of each logical stream.
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "client/ogg_internal.h"
#include "client/skrel_internal.h"
#include "support/scoped.h"

namespace {

// The timing handlers in the order in which they are offered a new stream.
constexpr int (*kCodecOpens[])(skrel_ogg_codec*, ogg_page*) = {skrel_vorbis_open,
                                                               skrel_theora_open};

skrel_ogg_state* state_of(skrel_t* self) {
  return static_cast<skrel_ogg_state*>(self->format_data);
}

// The record of the page's stream.  Only timed records are searched: a record
// that no handler took has had its assembler cleared and holds no serial
// number, so it must not shadow an older record of the same number.
skrel_ogg_codec* find_codec(skrel_ogg_state* state, int serialno) {
  for (skrel_ogg_codec* codec = state->head; codec != nullptr; codec = codec->next)
    if (codec->read_page != nullptr && codec->stream.serialno == serialno) return codec;
  return nullptr;
}

size_t count_codecs(const skrel_ogg_state* state) {
  size_t n = 0;
  for (const skrel_ogg_codec* codec = state->head; codec != nullptr; codec = codec->next) ++n;
  return n;
}

// Takes one complete page into the chain's records and times it.
int take_page(skrel_t* self, skrel_ogg_state* state, ogg_page* page) {
  if (ogg_page_bos(page)) {
    if (!state->bos) {
      skrel_ogg_free_codecs(state);  // the page begins the next chain
      state->bos = 1;
    }
    // Input that begins stream after stream must not grow the records
    // without bound: past the limit a stream is forwarded untimed.
    if (count_codecs(state) >= kSkrelOggMaxStreams) return SKREL_OK;
    owned_ptr<skrel_ogg_codec, skrel_ogg_free_codec> codec(new (std::nothrow) skrel_ogg_codec());
    if (!codec) return SKREL_ERR_MEMORY;
    skrel_ogg_codec_open(codec.get(), page);
    codec->senttime = self->senttime;
    codec->headers = 1;
    codec->next = state->head;
    state->head = codec.release();
    return SKREL_OK;
  }
  state->bos = 0;
  skrel_ogg_codec* codec = find_codec(state, ogg_page_serialno(page));
  if (codec == nullptr) return SKREL_OK;  // an unknown or untimed stream is only forwarded
  ogg_stream_pagein(&codec->stream, page);
  codec->read_page(codec, page);
  if (codec->senttime > self->senttime) self->senttime = codec->senttime;
  return SKREL_OK;
}

}  // namespace

int skrel_ogg_open(skrel_t* self) {
  auto* state = new (std::nothrow) skrel_ogg_state();
  if (state == nullptr) return skrel_record(self, SKREL_ERR_MEMORY);
  ogg_sync_init(&state->sync);
  state->bos = 1;
  self->format_data = state;
  self->send = skrel_ogg_send;
  self->close = skrel_ogg_close;
  return SKREL_OK;
}

int skrel_ogg_send(skrel_t* self, const unsigned char* data, size_t len) {
  skrel_ogg_state* state = state_of(self);
  // The synchroniser cannot grow beyond INT_MAX bytes; when it cannot grow,
  // libogg has released it and every later send fails the same way.
  if (len > INT_MAX) return skrel_record(self, SKREL_ERR_MEMORY);
  char* room = ogg_sync_buffer(&state->sync, static_cast<long>(len));
  if (room == nullptr) return skrel_record(self, SKREL_ERR_MEMORY);
  std::memcpy(room, data, len);
  if (ogg_sync_wrote(&state->sync, static_cast<long>(len)) != 0)
    return skrel_record(self, SKREL_ERR_MEMORY);
  ogg_page page;
  // 1: a complete page; -1: bytes skipped to regain sync, and a page may
  // follow them in the same bytes; 0: the rest waits for more input.
  for (int got; (got = ogg_sync_pageout(&state->sync, &page)) != 0;) {
    if (got < 0) continue;
    const int taken = take_page(self, state, &page);
    if (taken != SKREL_OK) return skrel_record(self, taken);
    const int sent = skrel_ogg_send_page(self, &page);
    if (sent != SKREL_OK) return sent;
  }
  return skrel_record(self, SKREL_OK);
}

void skrel_ogg_close(skrel_t* self) {
  skrel_ogg_state* state = state_of(self);
  if (state == nullptr) return;
  skrel_ogg_free_codecs(state);
  ogg_sync_clear(&state->sync);
  delete state;
  self->format_data = nullptr;
}

int skrel_ogg_send_page(skrel_t* self, const ogg_page* page) {
  const auto header_len = static_cast<size_t>(page->header_len);
  const auto body_len = static_cast<size_t>(page->body_len);
  // An empty body sends nothing: a raw send of no bytes would be a flush,
  // which a busy non-blocking socket answers with an error.
  if (skrel_send_raw(self, page->header, header_len) != static_cast<int>(header_len) ||
      (body_len != 0 && skrel_send_raw(self, page->body, body_len) != static_cast<int>(body_len)))
    return skrel_record(self, SKREL_ERR_SOCKET);
  return skrel_record(self, SKREL_OK);
}

int skrel_ogg_codec_open(skrel_ogg_codec* codec, ogg_page* page) {
  for (auto open : kCodecOpens) {
    ogg_stream_init(&codec->stream, ogg_page_serialno(page));
    ogg_stream_pagein(&codec->stream, page);
    if (open(codec, page) == SKREL_OK) return SKREL_OK;
    ogg_stream_clear(&codec->stream);
  }
  return SKREL_OK;
}

void skrel_ogg_free_codec(skrel_ogg_codec* codec) {
  if (codec == nullptr) return;
  if (codec->free_data != nullptr) codec->free_data(codec->data);
  ogg_stream_clear(&codec->stream);
  delete codec;
}

void skrel_ogg_free_codecs(skrel_ogg_state* state) {
  if (state == nullptr) return;
  while (state->head != nullptr)
    skrel_ogg_free_codec(std::exchange(state->head, state->head->next));
}

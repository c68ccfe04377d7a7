// Vorbis and Theora timing: the codec handlers of the Ogg plug-in.  Each turns
// the pages of one logical stream into media time on the stream's record.
#include <memory>
#include <new>

#include "client/ogg_internal.h"

namespace {

constexpr int kNotThisCodec = SKREL_ERR_UNSUPPORTED;
constexpr int kNoMemory = SKREL_ERR_MEMORY;
constexpr int kHeaderRejected = SKREL_ERR_ARGUMENT;

// The common part of the handler opens: a new state, initialised by `init`,
// is installed with the hooks when `header` accepts the stream's first packet.
template <typename State>
int open_handler(skrel_ogg_codec* codec, void (*init)(State*), int (*header)(State*, ogg_packet*),
                 int (*read_page)(skrel_ogg_codec*, ogg_page*), void (*release)(void*)) {
  std::unique_ptr<State, void (*)(void*)> state(new (std::nothrow) State(), release);
  if (!state) return kNoMemory;
  init(state.get());
  ogg_packet packet;
  if (ogg_stream_packetout(&codec->stream, &packet) != 1 || header(state.get(), &packet) < 0)
    return kNotThisCodec;
  codec->data = state.release();
  codec->read_page = read_page;
  codec->free_data = release;
  return SKREL_OK;
}

// The common part of the handler releases; a missing state is ignored.
template <typename State, typename Info, typename Comment>
void release_state(State* state, void (*info_clear)(Info*), void (*comment_clear)(Comment*)) {
  if (state == nullptr) return;
  info_clear(&state->info);
  comment_clear(&state->comment);
  delete state;
}

int vorbis_header(skrel_vorbis_state* state, ogg_packet* packet) {
  return vorbis_synthesis_headerin(&state->info, &state->comment, packet);
}

int theora_header(skrel_theora_state* state, ogg_packet* packet) {
  return theora_decode_header(&state->info, &state->comment, packet);
}

// The next complete packet of the stream; a hole left by a lost page is
// stepped over (libogg reports it once).
bool next_packet(ogg_stream_state* stream, ogg_packet* packet) {
  int got;
  while ((got = ogg_stream_packetout(stream, packet)) < 0) {
  }
  return got == 1;
}

// Takes the packets that the page completed without looking at them.
void drop_packets(ogg_stream_state* stream) {
  ogg_packet packet;
  while (next_packet(stream, &packet)) {
  }
}

// Gives every packet of the page to `header`, counting the accepted ones.
// After a rejected packet the rest of the page is dropped: kept, it would be
// offered again with every later page and pile up in the assembler.
template <typename State>
int take_headers(skrel_ogg_codec* codec, State* state, int (*header)(State*, ogg_packet*)) {
  ogg_packet packet;
  while (next_packet(&codec->stream, &packet)) {
    if (header(state, &packet) < 0) {
      drop_packets(&codec->stream);
      return kHeaderRejected;
    }
    ++codec->headers;
  }
  return SKREL_OK;
}

}  // namespace

void skrel_ogg_credit(skrel_ogg_codec* codec, uint64_t us) {
  codec->senttime = us > UINT64_MAX - codec->senttime ? UINT64_MAX : codec->senttime + us;
}

int skrel_vorbis_open(skrel_ogg_codec* codec, ogg_page* /*page*/) {
  return open_handler<skrel_vorbis_state>(
      codec,
      [](skrel_vorbis_state* s) {
        vorbis_info_init(&s->info);
        vorbis_comment_init(&s->comment);
      },
      vorbis_header, skrel_vorbis_read_page, skrel_vorbis_free);
}

int skrel_vorbis_block_samples(skrel_vorbis_state* state, ogg_packet* packet) {
  const long blocksize = vorbis_packet_blocksize(&state->info, packet);
  // A packet without a block size (empty, damaged, or a header out of place)
  // yields no samples when decoded, and the next packet overlaps with the
  // last one that had a block size.
  if (blocksize <= 0) return 0;
  const int samples = state->prev_blocksize == 0 ? 0 : (state->prev_blocksize + blocksize) / 4;
  state->prev_blocksize = static_cast<int>(blocksize);
  return samples;
}

int skrel_vorbis_read_page(skrel_ogg_codec* codec, ogg_page* /*page*/) {
  auto* state = static_cast<skrel_vorbis_state*>(codec->data);
  if (codec->headers <= 2) return take_headers(codec, state, vorbis_header);
  int64_t total = 0;
  ogg_packet packet;
  while (next_packet(&codec->stream, &packet)) total += skrel_vorbis_block_samples(state, &packet);
  skrel_ogg_credit(codec, skrel_vorbis_page_us(total, state->info.rate));
  return SKREL_OK;
}

void skrel_vorbis_free(void* data) {
  release_state(static_cast<skrel_vorbis_state*>(data), vorbis_info_clear, vorbis_comment_clear);
}

int skrel_theora_open(skrel_ogg_codec* codec, ogg_page* /*page*/) {
  const int result = open_handler<skrel_theora_state>(
      codec,
      [](skrel_theora_state* s) {
        theora_info_init(&s->info);
        theora_comment_init(&s->comment);
      },
      theora_header, skrel_theora_read_page, skrel_theora_free);
  if (result == SKREL_OK) codec->headers = 1;
  return result;
}

int skrel_theora_read_page(skrel_ogg_codec* codec, ogg_page* page) {
  auto* state = static_cast<skrel_theora_state*>(codec->data);
  const int64_t granulepos = ogg_page_granulepos(page);
  if (granulepos == 0) {
    if (take_headers(codec, state, theora_header) != SKREL_OK) return kHeaderRejected;
    if (codec->headers == 3) {
      state->prev_time = 0.0;
      state->granule_shift = skrel_ilog(state->info.keyframe_frequency_force - 1);
    }
    return SKREL_OK;
  }
  // Video packets are not decoded; they leave the assembler at once so that
  // it never holds more than one page.
  drop_packets(&codec->stream);
  if (granulepos < 0) return SKREL_OK;  // no packet ends on this page
  const double frame_us =
      skrel_theora_frame_us(state->info.fps_numerator, state->info.fps_denominator);
  const int64_t frames = skrel_theora_frames(granulepos, state->granule_shift);
  if (state->prev_time == 0.0) {
    state->prev_time = static_cast<double>(frames - ogg_page_packets(page)) * frame_us;
    return SKREL_OK;
  }
  const double now = static_cast<double>(frames) * frame_us;
  // A granule position that goes backwards credits nothing and leaves the
  // reference where it was, so the stream's time never runs backwards.
  if (now < state->prev_time) return SKREL_OK;
  skrel_ogg_credit(codec, skrel_theora_step_us(state->prev_time, now));
  state->prev_time = now;
  return SKREL_OK;
}

void skrel_theora_free(void* data) {
  release_state(static_cast<skrel_theora_state*>(data), theora_info_clear, theora_comment_clear);
}

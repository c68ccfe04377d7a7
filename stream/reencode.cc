// Re-encoding: the process-wide MP3 decoder and each re-encoding stream's encoder.
#include "stream/reencode.h"

#include <lame/lame.h>
#include <stdarg.h>

#include <algorithm>
#include <new>
#include <vector>

#include "app/lifecycle.h"
#include "app/log.h"
#include "stream/mp3.h"

namespace {

// Samples per channel of the largest MPEG audio frame; one decoder call never
// yields more.
constexpr int kMaxFrameSamples = 1152;

// The mean of the two channels, for an encoder that takes one.  It holds
// nothing from one call to the next, so it stays beside the record below,
// where a reset need not build a fresh copy of its 368640 bytes.
int16_t mixed[kBramloPcmSamples];

// The decoder locks on to the first frame it finds and from then on skips
// every frame of another version, layer, sample rate or channel count.  So
// the frames are followed as they go in: where the channel count changes, the
// decoder gives out the frames before the change and is then replaced for the
// frames from the change on.
struct frame_walk {
  uint32_t skip = 0;          // bytes still to pass before the next header
  int channels = 0;           // of the frames going in; 0 before the first
  bramlo_mp3_header first{};  // the first frame's header
};

// The module's state: the decoder and what goes into it.
struct decoding_t {
  hip_t decoder = nullptr;  // the process-wide decoder; none until the first reset
  frame_walk walk;
  // Bytes not yet given to the decoder: the rest of a header that has not
  // wholly come, or everything from a change of channel count on while the
  // frames before it still wait to come out of the decoder.
  std::vector<unsigned char> queued;
  // The decoder is replaced before the queued bytes go in.
  bool restart_pending = false;
};

decoding_t decoding;

void quiet(const char*, va_list) {}

void fatal(const char* message) {
  bramlo_log("%s", message);
  bramlo_setup_shutdown();
}

// Replaces the decoder by a new one, so that no decoder state carries over.
void restart_decoder() {
  if (decoding.decoder != nullptr) {
    hip_t old = decoding.decoder;
    decoding.decoder = nullptr;
    if (hip_decode_exit(old) < 0) {
      fatal("LAME: error shutting down decoder");
      return;
    }
  }
  decoding.decoder = hip_decode_init();
  if (decoding.decoder == nullptr) {
    fatal("LAME: error initialising decoder");
    return;
  }
  hip_set_errorf(decoding.decoder, quiet);
  hip_set_debugf(decoding.decoder, quiet);
  hip_set_msgf(decoding.decoder, quiet);
}

// A frame header at bytes that the walk follows: after the first frame, only
// one of its version, layer and sample rate, which the decoder takes but for
// the channel count.  Frames of another kind stay skipped, and header-like
// bytes in a tag between joined files are rarely taken for a header.
bool header_at(const unsigned char* bytes, bramlo_mp3_header* h) {
  const frame_walk& walk = decoding.walk;
  if (!bramlo_mp3_parse_frame(bytes, h) || bramlo_mp3_frame_length(h) == 0) return false;
  if (walk.channels == 0) return true;
  return h->version == walk.first.version && h->layer == walk.first.layer &&
         h->samplerate == walk.first.samplerate;
}

// Follows the frames through n bytes: the number of bytes that may go to the
// decoder as they are, which stops short of a header of another channel count
// (*change is then set; the walk takes that count) or of a header whose four
// bytes have not all come yet.  Once the input has ended, every byte may go.
size_t walk_frames(const unsigned char* bytes, size_t n, bool ended, bool* change) {
  frame_walk& walk = decoding.walk;
  size_t at = 0;
  for (;;) {
    const size_t pass = std::min<size_t>(walk.skip, n - at);
    at += pass;
    walk.skip -= static_cast<uint32_t>(pass);
    if (walk.skip > 0) return at;
    if (at + 4 > n) return ended ? n : at;
    bramlo_mp3_header h;
    if (!header_at(bytes + at, &h)) {
      walk.skip = 1;  // no header where one was due: search byte by byte
      continue;
    }
    if (walk.channels == 0) walk.first = h;
    if (walk.channels != 0 && h.channels != walk.channels) {
      walk.channels = h.channels;
      *change = true;
      return at;
    }
    walk.channels = h.channels;
    walk.skip = bramlo_mp3_frame_length(&h);
  }
}

// Decodes at most one frame into left and right: the samples per channel, 0
// when the decoder needs more data, negative on an error.  The decoder writes
// only left for a mono frame; its samples are copied into right, so that both
// channels hold the frame whatever mode the frames before it had.
int decode_frame(unsigned char* bytes, size_t length, int16_t* left, int16_t* right) {
  mp3data_struct frame = {};
  const int n = hip_decode1_headers(decoding.decoder, bytes, length, left, right, &frame);
  if (n > 0 && frame.stereo == 1) std::copy(left, left + n, right);
  return n;
}

// Whether a decoder is there and a frame fits buffers of size bytes.
bool can_decode(int size) { return decoding.decoder != nullptr && size / 2 >= kMaxFrameSamples; }

// Decodes the queued bytes into left and right, as bramlo_reencode_decode
// describes; once the input has ended, every queued byte goes in.
int decode_queued(bool ended, int size, int16_t* left, int16_t* right) {
  const int room = size / 2;
  // What the decoder is handed when it is only asked for the frames it holds.
  unsigned char nothing = 0;
  std::vector<unsigned char>& queued = decoding.queued;
  if (!can_decode(size)) return -1;
  // One frame per decoder call, so that the output stays within the buffers;
  // what does not fit stays in the decoder, or in the queue, for the next
  // call.  A call that takes data may yield nothing while frames are ready
  // (the first call of a track only finds the stream), so the decoder is asked
  // again until it has none before the next bytes go in.
  int total = 0;
  size_t fed = 0;
  int got = 0;
  for (;;) {
    while (total + kMaxFrameSamples <= room &&
           (got = decode_frame(&nothing, 0, left + total, right + total)) > 0) {
      total += got;
    }
    if (got < 0 || total + kMaxFrameSamples > room) break;
    if (decoding.restart_pending) {
      decoding.restart_pending = false;
      restart_decoder();
      if (decoding.decoder == nullptr) return -1;
    }
    bool change = false;
    const size_t n = walk_frames(queued.data() + fed, queued.size() - fed, ended, &change);
    decoding.restart_pending = change;
    if (n > 0) {
      got = decode_frame(queued.data() + fed, n, left + total, right + total);
      fed += n;
      if (got < 0) break;
      total += got;
    }
    if (n == 0 && !change) break;
  }
  queued.erase(queued.begin(), queued.begin() + static_cast<long>(fed));
  return got < 0 ? -1 : total;
}

// The number of channels the stream's encoder takes for the input: one only
// when a mono input goes to a mono stream; otherwise two (the decoder gives a
// mono frame's samples in both).
int encoder_channels(const bramlo_input_t* input, const bramlo_stream_t* stream) {
  return input->channels == 1 && stream->out_channels == 1 ? 1 : 2;
}

void reset_encoder(const bramlo_input_t* input, bramlo_stream_t* stream) {
  if (stream->encoder != nullptr) {
    // A kept encoder set up for another channel count would drop the right
    // channel or mix in stale samples.
    if (lame_get_in_samplerate(stream->encoder) == input->samplerate &&
        lame_get_num_channels(stream->encoder) == encoder_channels(input, stream))
      return;
    lame_close(stream->encoder);
    stream->encoder = nullptr;
  }
  lame_t encoder = lame_init();
  if (encoder == nullptr) {
    fatal("LAME: error resetting encoder.");
    return;
  }
  lame_set_in_samplerate(encoder, input->samplerate);
  if (encoder_channels(input, stream) == 1) lame_set_num_channels(encoder, 1);
  lame_set_brate(encoder, stream->bitrate);
  if (stream->out_channels == 1) lame_set_mode(encoder, MONO);
  if (stream->out_samplerate > 0) lame_set_out_samplerate(encoder, stream->out_samplerate);
  lame_set_original(encoder, 0);
  if (lame_init_params(encoder) < 0) {
    lame_close(encoder);
    fatal("LAME: error resetting sample rate.");
    return;
  }
  stream->encoder = encoder;
  stream->encoder_fed = 0;
  if (stream->out_samplerate <= 0) stream->out_samplerate = lame_get_out_samplerate(encoder);
}

}  // namespace

void bramlo_reencode_initialize(void) {
  for (bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next) {
    if (s->reencode) {
      bramlo_config.reencode_in_use = 1;
      break;
    }
  }
  if (bramlo_config.reencode_in_use) bramlo_log_debug("Using LAME version %s", get_lame_version());
}

int bramlo_reencode_needed(const bramlo_input_t* input, const bramlo_stream_t* stream) {
  if (input->read == nullptr) return 1;
  if (input->bitrate != stream->bitrate) return 1;
  if (stream->out_samplerate > 0 && stream->out_samplerate != input->samplerate) return 1;
  if (stream->out_channels > 0 && stream->out_channels != input->channels) return 1;
  return 0;
}

void bramlo_reencode_reset(const bramlo_input_t* input) {
  decoding.walk = frame_walk();
  decoding.queued.clear();
  decoding.restart_pending = false;
  restart_decoder();
  if (decoding.decoder == nullptr) return;
  for (bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next)
    if (s->reencode) reset_encoder(input, s);
}

int bramlo_reencode_decode(const unsigned char* data, int length, int size, int16_t* left,
                           int16_t* right) {
  if (length < 0 || !can_decode(size)) return -1;
  try {
    decoding.queued.insert(decoding.queued.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return decode_queued(false, size, left, right);
}

int bramlo_reencode_drain(int size, int16_t* left, int16_t* right) {
  return decode_queued(true, size, left, right);
}

int bramlo_reencode(bramlo_stream_t* stream, int samples, int16_t* left, int16_t* right,
                    unsigned char* output, int output_size) {
  if (stream->encoder == nullptr || samples > kBramloPcmSamples) return -3;
  if (lame_get_num_channels(stream->encoder) == 1 && left != right && samples > 0) {
    // The encoder takes the left channel only.  Mono frames came with the same
    // samples in both channels, which their mean keeps as they are.
    for (int i = 0; i < samples; i++) mixed[i] = static_cast<int16_t>((left[i] + right[i]) / 2);
    left = mixed;
  }
  if (samples > 0) stream->encoder_fed = 1;
  return lame_encode_buffer(stream->encoder, left, right, samples, output, output_size);
}

int bramlo_reencode_out_samplerate(const bramlo_stream_t* stream) {
  return stream->encoder != nullptr ? lame_get_out_samplerate(stream->encoder) : 0;
}

int bramlo_reencode_flush(bramlo_stream_t* stream, unsigned char* output, int output_size) {
  if (stream->encoder == nullptr) return -3;
  // The encoder complains on standard error when it is flushed with nothing
  // given since it was made or last flushed, and has nothing to add then.
  if (!stream->encoder_fed) return 0;
  stream->encoder_fed = 0;
  return lame_encode_flush_nogap(stream->encoder, output, output_size);
}

void bramlo_reencode_shutdown(void) {
  for (bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next) {
    if (s->encoder != nullptr) lame_close(s->encoder);
    s->encoder = nullptr;
    s->encoder_fed = 0;
  }
}

void bramlo_reencode_reset_for_tests(void) {
  bramlo_reencode_shutdown();
  if (decoding.decoder != nullptr) hip_decode_exit(decoding.decoder);
  decoding = decoding_t();
}

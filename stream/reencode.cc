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
// the frames are followed as they go in: where their kind changes, the
// decoder gives out the frames before the change and is then replaced for the
// frames from the change on.  A change is a header of another kind where the
// next header is due, or where the search for one after bytes that are no
// frame finds it, and only when the header that its length points at is of
// its kind too: bytes inside a frame that read as a header start no change.
struct frame_walk {
  uint32_t skip = 0;         // bytes still to pass before the next header is due
  bool started = false;      // the first header has been found
  bramlo_mp3_header kind{};  // the header of the frames going in
};

// Samples of one frame, held back from one call to the next.
struct held_frame {
  int samples = 0;
  int rate = 0;
  int16_t left[kMaxFrameSamples];
  int16_t right[kMaxFrameSamples];
};

// The module's state: the decoder and what goes into it.
struct decoding_t {
  hip_t decoder = nullptr;  // the process-wide decoder; none until the first reset
  frame_walk walk;
  // Bytes not yet given to the decoder: the rest of a header that has not
  // wholly come, a header of another kind until the header behind it has
  // come, or everything from a change on while the frames before it still
  // wait to come out of the decoder.
  std::vector<unsigned char> queued;
  // The decoder is replaced before the queued bytes go in.
  bool restart_pending = false;
  // A frame at another rate than the samples that a call had in hand; the
  // next call begins with it.
  held_frame held;
  int rate = 0;  // of the samples that the last call gave; 0 when it gave none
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

// A frame header that the walk can follow: accepted, with a length.
bool header_at(const unsigned char* bytes, bramlo_mp3_header* h) {
  return bramlo_mp3_parse_frame(bytes, h) && bramlo_mp3_frame_length(h) != 0;
}

// Whether the decoder takes frames of both headers alike.
bool same_kind(const bramlo_mp3_header& a, const bramlo_mp3_header& b) {
  return a.version == b.version && a.layer == b.layer && a.samplerate == b.samplerate &&
         a.channels == b.channels;
}

enum class confirmed { yes, no, not_yet };

// Whether the header h at bytes[at] begins frames of its kind: the header
// that its length points at is of the same kind.  Until those bytes have
// come, not_yet; at the end of the input, where no header can follow, a
// frame that ends exactly with the input counts as confirmed.
confirmed confirm(const unsigned char* bytes, size_t at, size_t n, bool ended,
                  const bramlo_mp3_header& h) {
  const size_t next = at + bramlo_mp3_frame_length(&h);
  if (next + 4 <= n) {
    bramlo_mp3_header after;
    return header_at(bytes + next, &after) && same_kind(after, h) ? confirmed::yes : confirmed::no;
  }
  if (!ended) return confirmed::not_yet;
  return next == n ? confirmed::yes : confirmed::no;
}

// Follows the frames through n bytes: the number of bytes that may go to the
// decoder as they are, which stops short of a confirmed header of another
// kind (*change is then set; the walk takes that kind) or of a header that
// cannot be judged yet.  Once the input has ended, every byte may go.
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
    if (walk.started && !same_kind(h, walk.kind)) {
      const confirmed c = confirm(bytes, at, n, ended, h);
      if (c == confirmed::not_yet) return at;
      if (c == confirmed::no) {
        walk.skip = 1;
        continue;
      }
      walk.kind = h;
      *change = true;
      return at;
    }
    walk.started = true;
    walk.kind = h;
    walk.skip = bramlo_mp3_frame_length(&h);
  }
}

// Where a call's samples go: the two buffers, the samples per channel in them
// and their rate.
struct decoded_t {
  int16_t* left;
  int16_t* right;
  int total = 0;
  int rate = 0;
};

// Decodes at most one frame behind the samples in out: 1 when a frame came,
// 0 when the decoder needs more data, 2 when the frame is at another rate
// than those samples (it is then held back for the next call, so that one
// call gives samples of one rate), negative on an error.  The decoder writes
// only left for a mono frame; its samples are copied into right, so that both
// channels hold the frame whatever mode the frames before it had.
int decode_frame(unsigned char* bytes, size_t length, decoded_t* out) {
  int16_t* left = out->left + out->total;
  int16_t* right = out->right + out->total;
  mp3data_struct frame = {};
  const int n = hip_decode1_headers(decoding.decoder, bytes, length, left, right, &frame);
  if (n <= 0) return n;
  if (frame.stereo == 1) std::copy(left, left + n, right);
  if (out->total > 0 && frame.samplerate != out->rate) {
    held_frame& held = decoding.held;
    held.samples = n;
    held.rate = frame.samplerate;
    std::copy(left, left + n, held.left);
    std::copy(right, right + n, held.right);
    return 2;
  }
  out->total += n;
  out->rate = frame.samplerate;
  return 1;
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
  decoding.rate = 0;
  if (!can_decode(size)) return -1;
  decoded_t out;
  out.left = left;
  out.right = right;
  held_frame& held = decoding.held;
  if (held.samples > 0) {
    std::copy(held.left, held.left + held.samples, left);
    std::copy(held.right, held.right + held.samples, right);
    out.total = held.samples;
    out.rate = held.rate;
    held.samples = 0;
  }
  // One frame per decoder call, so that the output stays within the buffers;
  // what does not fit stays in the decoder, or in the queue, for the next
  // call.  A call that takes data may yield nothing while frames are ready
  // (the first call of a track only finds the stream), so the decoder is asked
  // again until it has none before the next bytes go in.
  size_t fed = 0;
  int step = 0;
  for (;;) {
    while (out.total + kMaxFrameSamples <= room && (step = decode_frame(&nothing, 0, &out)) == 1) {
    }
    if (step < 0 || step == 2 || out.total + kMaxFrameSamples > room) break;
    if (decoding.restart_pending) {
      decoding.restart_pending = false;
      restart_decoder();
      if (decoding.decoder == nullptr) return -1;
    }
    bool change = false;
    const size_t n = walk_frames(queued.data() + fed, queued.size() - fed, ended, &change);
    decoding.restart_pending = change;
    if (n > 0) {
      step = decode_frame(queued.data() + fed, n, &out);
      fed += n;
      if (step < 0 || step == 2) break;
    }
    if (n == 0 && !change) break;
  }
  queued.erase(queued.begin(), queued.begin() + static_cast<long>(fed));
  if (step < 0) return -1;
  decoding.rate = out.rate;
  return out.total;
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

// Flushes the stream's encoder with flush into output.
int flush_encoder(bramlo_stream_t* stream, unsigned char* output, int output_size,
                  int (*flush)(lame_t, unsigned char*, int)) {
  if (stream->encoder == nullptr) return -3;
  // The encoder complains on standard error when it is flushed with nothing
  // given since it was made or last flushed, and has nothing to add then.
  if (!stream->encoder_fed) return 0;
  stream->encoder_fed = 0;
  return flush(stream->encoder, output, output_size);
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
  // Nothing of the last input stays behind but the decoder, which is replaced.
  const hip_t decoder = decoding.decoder;
  decoding = decoding_t();
  decoding.decoder = decoder;
  restart_decoder();
  if (decoding.decoder == nullptr) return;
  for (bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next)
    if (s->reencode) reset_encoder(input, s);
}

void bramlo_reencode_reset_encoder(const bramlo_input_t* input, bramlo_stream_t* stream) {
  reset_encoder(input, stream);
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

int bramlo_reencode_decoded_samplerate(void) { return decoding.rate; }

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
  return flush_encoder(stream, output, output_size, lame_encode_flush_nogap);
}

int bramlo_reencode_finish(bramlo_stream_t* stream, unsigned char* output, int output_size) {
  return flush_encoder(stream, output, output_size, lame_encode_flush);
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

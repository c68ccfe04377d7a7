// Re-encoding: the process-wide MP3 decoder and each re-encoding stream's encoder.
#include "stream/reencode.h"

#include <lame/lame.h>
#include <stdarg.h>

#include "app/lifecycle.h"
#include "app/log.h"

namespace {

// The process-wide decoder; none until the first reset.
hip_t decoder = nullptr;

// Samples per channel of the largest MPEG audio frame; one decoder call never
// yields more.
constexpr int kMaxFrameSamples = 1152;

void quiet(const char*, va_list) {}

// The number of channels the stream's encoder takes for the input: one only
// when a mono input goes to a mono stream; otherwise the send loop hands it
// two (a mono input twice the left channel).
int encoder_channels(const bramlo_input_t* input, const bramlo_stream_t* stream) {
  return input->channels == 1 && stream->out_channels == 1 ? 1 : 2;
}

void fatal(const char* message) {
  bramlo_log("%s", message);
  bramlo_setup_shutdown();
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

void bramlo_reencode_reset(const bramlo_input_t* input) {
  if (decoder != nullptr) {
    hip_t old = decoder;
    decoder = nullptr;
    if (hip_decode_exit(old) < 0) {
      fatal("LAME: error shutting down decoder");
      return;
    }
  }
  decoder = hip_decode_init();
  if (decoder == nullptr) {
    fatal("LAME: error initialising decoder");
    return;
  }
  hip_set_errorf(decoder, quiet);
  hip_set_debugf(decoder, quiet);
  hip_set_msgf(decoder, quiet);
  for (bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next)
    if (s->reencode) reset_encoder(input, s);
}

int bramlo_reencode_decode(const unsigned char* data, int length, int size, int16_t* left,
                           int16_t* right) {
  const int room = size / 2;
  if (decoder == nullptr || room < kMaxFrameSamples || length < 0) return -1;
  // One frame per call, so that the output stays within the buffers; what does
  // not fit stays in the decoder for the next call.  The call that takes the
  // data may yield nothing while frames are ready (the first call of a track
  // only finds the stream), so the decoder is asked again until it has none.
  unsigned char* bytes = const_cast<unsigned char*>(data);
  int total = hip_decode1(decoder, bytes, static_cast<size_t>(length), left, right);
  if (total < 0) return -1;
  while (total + kMaxFrameSamples <= room) {
    int n = hip_decode1(decoder, bytes, 0, left + total, right + total);
    if (n < 0) return -1;
    if (n == 0) break;
    total += n;
  }
  return total;
}

int bramlo_reencode(bramlo_stream_t* stream, int samples, int16_t* left, int16_t* right,
                    unsigned char* output, int output_size) {
  if (stream->encoder == nullptr) return -3;
  return lame_encode_buffer(stream->encoder, left, right, samples, output, output_size);
}

int bramlo_reencode_out_samplerate(const bramlo_stream_t* stream) {
  return stream->encoder != nullptr ? lame_get_out_samplerate(stream->encoder) : 0;
}

int bramlo_reencode_flush(bramlo_stream_t* stream, unsigned char* output, int output_size) {
  if (stream->encoder == nullptr) return -3;
  return lame_encode_flush_nogap(stream->encoder, output, output_size);
}

void bramlo_reencode_shutdown(void) {
  for (bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next) {
    if (s->encoder != nullptr) lame_close(s->encoder);
    s->encoder = nullptr;
  }
}

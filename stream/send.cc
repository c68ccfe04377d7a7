// The track send loop: one track to every mount point in lock-step, and the send to one mount.
#include "stream/send.h"

#include <sys/select.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/lifecycle.h"
#include "app/log.h"
#include "app/util.h"
#include "client/skrel.h"
#include "stream/cue.h"
#include "stream/loop.h"
#include "stream/plugin.h"
#include "stream/reencode.h"
#include "stream/update.h"
#include "stream/vorbis.h"
#include "support/scoped.h"
#include "support/timing.h"

namespace {

constexpr int kChunkBytes = 4096;
constexpr int kFirstOutputBytes = 32768;

// The send loop's state: the chunk in hand, as raw bytes and as decoded audio.
// The decoder or the Vorbis reader fills pcm_left and pcm_right, the plug-ins
// work on them in place and every encoder reads them.  Nothing here outlives
// the chunk, so the send loop has nothing for a test to reset.
struct chunk_t {
  unsigned char raw[kChunkBytes];
  int16_t pcm_left[kBramloPcmSamples];
  int16_t pcm_right[kBramloPcmSamples];
};
chunk_t chunk;

using output_buffer = owned_ptr<unsigned char, std::free>;

// Resizes the output buffer, keeping it as it was when memory is short or the
// size does not fit an int (the encoder takes the size as one).
bool grow(output_buffer* buffer, int* size, int64_t new_size) {
  if (new_size > INT_MAX) return false;
  void* p = std::realloc(buffer->get(), static_cast<size_t>(new_size));
  if (p == nullptr) return false;
  buffer->release();
  buffer->reset(static_cast<unsigned char*>(p));
  *size = static_cast<int>(new_size);
  bramlo_log_debug("Grew output buffer to %d bytes", *size);
  return true;
}

// The 0.999 s pause after a failure while no stream has taken the chunk.  A
// signal cuts the wait short: its work is done at once and the pause goes on for
// the time left (select leaves it in tv), so the next attempt still comes after
// the reconnect gate opens; a request to end the program ends the pause.  A stop
// that came before the pause (it may be what made the send fail) skips it.
void pause_after_failure() {
  struct timeval tv = {0, 999000};
  while (bramlo_signals_stop_pending() == 0 && select(0, nullptr, nullptr, nullptr, &tv) < 0 &&
         errno == EINTR) {
    bramlo_signals_check();
  }
  bramlo_signals_check();
}

bool any_plugins(const bramlo_config_t* config) { return config->plugins != nullptr; }

// One track on its way out: the decode decision, the chunk in hand and the
// output buffer that the re-encoding streams' encoders share.
struct track_t {
  bramlo_config_t* config = nullptr;
  bramlo_input_t* input = nullptr;
  // The input as it was opened.  Whether a stream takes the raw bytes is
  // decided on it for the whole track, also when the frames change their
  // sample rate later on.
  bramlo_input_t opened{};
  bool decode = false;
  bool ended = false;  // the raw read has given everything
  output_buffer out;
  int out_size = 0;
  int bytes = 0;    // raw bytes read; samples from a PCM read
  int samples = 0;  // samples per channel in pcm_left and pcm_right
};

// Whether stream s gets the input's bytes as they are: it does not re-encode,
// or no plug-in changes the samples and the bytes already suit it.
bool passes_through(const track_t* track, const bramlo_stream_t* s) {
  return !s->reencode ||
         (!any_plugins(track->config) && !bramlo_reencode_needed(&track->opened, s));
}

// Sends what a flush of the encoder of stream s gives: bramlo_reencode_flush,
// or bramlo_reencode_finish for an encoder that is replaced next.  The send's
// result does not matter, as for the chunk that a stream could not take.
void flush_encoder(track_t* track, bramlo_stream_t* s,
                   int (*flush)(bramlo_stream_t*, unsigned char*, int)) {
  const int n = flush(s, track->out.get(), track->out_size);
  if (n > 0) bramlo_stream_send(s, track->out.get(), n);
}

// The decoded frames have changed their sample rate to rate.  Each encoding
// stream's encoder sends all the samples it was given, the ones that a flush
// between tracks keeps back included, and is made anew for the new rate, at
// the stream's output rate as before; the input record describes the frames
// now coming.  The plug-ins hold samples at the old rate and learn of the
// change as of a new track: the cross-fade converts what it holds to the new
// rate and, unless the file is too short to fade, fades from the part before
// the change into the part after it.
void follow_samplerate(track_t* track, int rate) {
  bramlo_input_t* input = track->input;
  if (rate <= 0 || rate == input->samplerate) return;
  bramlo_log_debug("Sample rate changes from %d Hz to %d Hz", input->samplerate, rate);
  input->samplerate = rate;
  for (bramlo_stream_t* s = track->config->streams; s != nullptr; s = s->next) {
    if (passes_through(track, s)) continue;
    flush_encoder(track, s, bramlo_reencode_finish);
    bramlo_reencode_reset_encoder(input, s);
  }
  for (bramlo_plugin_t* p = track->config->plugins; p != nullptr; p = p->next) p->new_track(input);
}

// Decides whether the track is decoded, which only happens while some stream
// re-encodes: always with a plug-in (every plug-in learns of the new track),
// else when some re-encoding stream cannot take the input's bytes as they are.
bool decide_decoding(const bramlo_config_t* config, bramlo_input_t* input) {
  if (!config->reencode_in_use) return false;
  bramlo_reencode_reset(input);
  if (any_plugins(config)) {
    for (bramlo_plugin_t* p = config->plugins; p != nullptr; p = p->next) p->new_track(input);
    return true;
  }
  for (const bramlo_stream_t* s = config->streams; s != nullptr; s = s->next) {
    if (s->reencode && bramlo_reencode_needed(input, s)) return true;
  }
  return false;
}

// Reads the next chunk: raw bytes, decoded as well when the track is, or PCM
// from a reader that has no raw bytes; then runs the plug-ins over the samples.
// Once the raw bytes are all read, the frames that the decoder still holds
// come as chunks of samples without raw bytes.  The result is what the read
// gave: positive while there is a chunk, 0 at the end, negative on an error.
int read_chunk(track_t* track) {
  bramlo_input_t* input = track->input;
  int got = 0;
  track->samples = 0;
  track->bytes = 0;
  if (input->read != nullptr) {
    if (!track->ended) got = track->bytes = input->read(input, chunk.raw, kChunkBytes);
    track->ended = got == 0;
    if (track->decode && got > 0) {
      track->samples =
          bramlo_reencode_decode(chunk.raw, got, kBramloPcmBytes, chunk.pcm_left, chunk.pcm_right);
    } else if (track->decode && track->ended) {
      got = track->samples =
          std::max(0, bramlo_reencode_drain(kBramloPcmBytes, chunk.pcm_left, chunk.pcm_right));
    }
    if (track->decode && track->samples > 0)
      follow_samplerate(track, bramlo_reencode_decoded_samplerate());
  } else if (input->readpcm != nullptr) {
    got = track->bytes = track->samples =
        input->readpcm(input, kBramloPcmBytes, chunk.pcm_left, chunk.pcm_right);
  }
  // Both readers give every chunk in both channels, a mono frame or link
  // twice, so the plug-ins and the encoders never see a stale right channel.
  for (bramlo_plugin_t* p = track->config->plugins; p != nullptr && track->samples > 0;
       p = p->next) {
    track->samples = p->process(track->samples, chunk.pcm_left, chunk.pcm_right);
  }
  return got;
}

// Sets the error text for a failed read: the system's reason after a raw
// read (errno is still the read's), the decoder's after a PCM read.
void report_read_error(const bramlo_input_t* input, int result) {
  if (input->read != nullptr) {
    char text[1024];
    bramlo_log_error("Read error: %s", bramlo_util_strerror(errno, text, sizeof text));
  } else {
    bramlo_log_error("Read error: %s", bramlo_vorbis_decode_error(result));
  }
}

// Encodes the chunk's samples for stream s and sends what the encoder gives.
// *outcome is the send's result, 0 when nothing was sent (no samples, no
// output yet, or an output buffer too small this time, which counts as
// taken).  false when the track fails, with the error text set.
bool encode_and_send(track_t* track, bramlo_stream_t* s, int* outcome) {
  *outcome = 0;
  if (track->samples <= 0) return true;
  // The rate the encoder actually produces: a configured rate that the
  // encoder cannot make is not what it resamples to.
  const int64_t wanted = bramlo_stream_output_size(
      track->samples, bramlo_reencode_out_samplerate(s), track->input->samplerate, track->out_size);
  if (wanted > 0 && !grow(&track->out, &track->out_size, wanted)) {
    bramlo_log_error("Error growing output buffer, aborting track");
    return false;
  }
  const int n = bramlo_reencode(s, track->samples, chunk.pcm_left, chunk.pcm_right,
                                track->out.get(), track->out_size);
  if (n < -1) {
    bramlo_log_error("Reencoding error, aborting track");
    return false;
  }
  if (n == -1) {
    if (!grow(&track->out, &track->out_size,
              static_cast<int64_t>(track->out_size) + kFirstOutputBytes)) {
      bramlo_log_debug("%d byte output buffer is too small", track->out_size);
    }
  } else if (n > 0) {
    *outcome = bramlo_stream_send(s, track->out.get(), n);
  }
  return true;
}

// Offers the chunk to every stream in turn, and again to all of them until
// one takes it.  A stream that has failed more than kBramloMaxConsecutiveErrors
// times in a row ends the program; every other failure is logged and, while no
// stream has taken the chunk yet, followed by a pause.  false when the track
// fails, with the error text set.
bool offer_chunk(track_t* track) {
  bool none_took = true;
  do {
    for (bramlo_stream_t* s = track->config->streams; s != nullptr; s = s->next) {
      int outcome = 0;
      if (passes_through(track, s)) {
        // The decoder's last frames come without raw bytes.
        if (track->bytes == 0) continue;
        outcome = bramlo_stream_send(s, chunk.raw, track->bytes);
      } else if (!encode_and_send(track, s, &outcome)) {
        return false;
      }
      if (outcome < 0) {
        // A connect, a login or a write gives up once a stop is pending; the
        // program then ends here, before the failure is reported.
        bramlo_signals_check_stop();
        if (s->errors > kBramloMaxConsecutiveErrors) {
          bramlo_log("Too many stream errors, giving up");
          bramlo_setup_shutdown();
        }
        bramlo_log("Error during send: %s", bramlo_log_get_error());
        if (none_took) pause_after_failure();
      } else {
        none_took = false;
      }
    }
    bramlo_signals_check();
  } while (none_took);
  return true;
}

// At the end of the track, sends what each re-encoding stream's encoder still
// holds.  With a plug-in the encoders are not flushed: the plug-in joins this
// track to the next, so the encoded stream goes on without a break.
void flush_encoders(track_t* track) {
  if (any_plugins(track->config) || !track->out) return;
  for (bramlo_stream_t* s = track->config->streams; s != nullptr; s = s->next) {
    if (!passes_through(track, s)) flush_encoder(track, s, bramlo_reencode_flush);
  }
}

}  // namespace

int64_t bramlo_stream_now(void) { return timing_monotonic_s(); }

int64_t bramlo_stream_output_size(int samples, int out_rate, int in_rate, int size) {
  int64_t produced = samples;
  if (in_rate > 0 && out_rate > in_rate) {
    produced = (static_cast<int64_t>(samples) * out_rate + in_rate - 1) / in_rate;
  }
  if (produced + produced / 4 + 7200 <= size) return 0;
  return produced * 5 / 2 + 7200;
}

int bramlo_stream_open(bramlo_stream_t* stream) {
  const int64_t now = bramlo_stream_now();
  skrel_t* handle = stream->handle;
  if (stream->next_connect > now) return -1;
  // The lines about the connection show the settings with line breaks as
  // blanks (which the library refuses anyway).
  const std::string host = bramlo_util_shown(skrel_get_host(handle));
  const std::string mount = bramlo_util_shown(skrel_get_mount(handle));
  const int port = static_cast<int>(skrel_get_port(handle));
  const char* separator = mount.c_str()[0] == '/' ? "" : "/";
  if (skrel_open(handle) != SKREL_OK) {
    bramlo_log_error("Mount failed on http://%s:%d%s%s, error: %s", host.c_str(), port, separator,
                     mount.c_str(), skrel_get_error(handle));
    stream->next_connect = now + 1;
    stream->errors++;
    return -1;
  }
  bramlo_log("Mounted on http://%s:%d%s%s", host.c_str(), port, separator, mount.c_str());
  return 0;
}

int bramlo_stream_send(bramlo_stream_t* stream, const unsigned char* data, int length) {
  skrel_t* handle = stream->handle;
  if (skrel_get_connected(handle) != SKREL_ERR_CONNECTED) {
    bramlo_stream_open(stream);
    if (skrel_get_connected(handle) != SKREL_ERR_CONNECTED) return -1;
    bramlo_metadata_set_connected(stream, 1);
    bramlo_metadata_update(1, stream);
  }
  skrel_sync(handle);
  if (skrel_send(handle, data, length) == SKREL_OK) {
    stream->errors = 0;
    return 0;
  }
  bramlo_log_error("Libskrel reported send error, disconnecting: %s", skrel_get_error(handle));
  skrel_close(handle);
  bramlo_metadata_set_connected(stream, 0);
  stream->errors++;
  return -1;
}

int bramlo_stream_send_file(bramlo_config_t* config, bramlo_input_t* input) {
  track_t track;
  track.config = config;
  track.input = input;
  track.decode = decide_decoding(config, input);
  track.opened = *input;
  if (track.decode) {
    track.out.reset(static_cast<unsigned char*>(std::malloc(kFirstOutputBytes)));
    if (!track.out) {
      bramlo_log_error("Error allocating encode buffer");
      return -1;
    }
    track.out_size = kFirstOutputBytes;
  }

  for (bramlo_stream_t* s = config->streams; s != nullptr; s = s->next) s->errors = 0;
  bramlo_log("Playing %s", bramlo_util_nullcheck(input->path));
  bramlo_metadata_update(0);

  // A skip asked before the track started is not this track's: the safe
  // points between entries use it up or give the entry up for it.
  bramlo_stream_take_finish();
  while (!bramlo_stream_take_finish()) {
    const int got = read_chunk(&track);
    if (got == 0) {
      bramlo_log_debug("Done sending");
      break;
    }
    if (got < 0) {
      report_read_error(input, got);
      return -1;
    }
    if (!offer_chunk(&track)) return -1;
    bramlo_cue_update(input);
  }
  flush_encoders(&track);
  return 0;
}

// The Ogg Vorbis reader: decodes the input to 16-bit PCM and follows chained streams.
#include "stream/vorbis.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "app/lifecycle.h"
#include "app/log.h"
#include "stream/loop.h"
#include "stream/metadata.h"
#include "stream/reencode.h"
#include "stream/update.h"
#include "support/text.h"

namespace {

int descriptor(void* source) { return static_cast<bramlo_vorbis_t*>(source)->fd; }

// A read from a pipe or standard input that a signal interrupted is made again
// unless the program is stopping (bramlo_stream_resume_read).  An input that
// never ends and is no Vorbis (pages of another stream, without end) keeps
// vorbisfile reading without a read ever blocking, so the stop is also tested
// before every read.
// vorbisfile takes a short count with errno set as a read error, so a retried
// read leaves errno as it found it.
size_t read_source(void* buffer, size_t size, size_t count, void* source) {
  if (size == 0) return 0;
  if (bramlo_lifecycle_stopping()) {
    errno = EINTR;
    return 0;
  }
  const int saved = errno;
  for (;;) {
    ssize_t got = read(descriptor(source), buffer, size * count);
    if (got >= 0) {
      errno = saved;
      return static_cast<size_t>(got) / size;
    }
    if (!bramlo_stream_resume_read(errno)) return 0;
  }
}

// vorbisfile wants 0 or -1, and -1 for a stream that cannot seek (a pipe).
int seek_source(void* source, ogg_int64_t offset, int whence) {
  return lseek(descriptor(source), static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

long tell_source(void* source) { return static_cast<long>(lseek(descriptor(source), 0, SEEK_CUR)); }

int close_source(void* source) {
  auto* state = static_cast<bramlo_vorbis_t*>(source);
  int result = state->fd >= 0 ? bramlo_stream_close_fd(state->fd) : 0;
  state->fd = -1;
  return result;
}

constexpr ov_callbacks kCallbacks = {read_source, seek_source, close_source, tell_source};

// A vorbisfile code and the text that a failure with it reports.
struct code_text_t {
  int code;
  const char* text;
};

// The text of code in table, or NULL when the table does not name it.
template <size_t N>
const char* text_of(const code_text_t (&table)[N], int code) {
  for (const auto& e : table) {
    if (e.code == code) return e.text;
  }
  return nullptr;
}

// What a failed open says.
constexpr code_text_t kOpenErrors[] = {
    {OV_EREAD, "Read error opening vorbis file"},
    {OV_EBADHEADER, "Invalid vorbis header"},
    {OV_EVERSION, "Vorbis version mismatch"},
};

// What a failed decode says.
constexpr code_text_t kDecodeErrors[] = {
    {OV_HOLE, "Interruption in the data"},
    {OV_EREAD, "A read from the media returned an error"},
    {OV_EFAULT, "Internal logic fault in the decoder"},
    {OV_EIMPL, "Feature not implemented"},
    {OV_EINVAL, "Invalid argument value"},
    {OV_ENOTVORBIS, "Not Vorbis data"},
    {OV_EBADHEADER, "Invalid Vorbis bitstream header"},
    {OV_EVERSION, "Vorbis version mismatch"},
    {OV_ENOTAUDIO, "Packet data is not audio"},
    {OV_EBADPACKET, "Invalid packet"},
    {OV_EBADLINK, "Invalid stream section, or the requested link is corrupt"},
    {OV_ENOSEEK, "Bitstream is not seekable"},
};

void set_open_error(int code) {
  if (const char* text = text_of(kOpenErrors, code)) {
    bramlo_log_error("%s", text);
  } else {
    bramlo_log_error("Error in ov_open: %d", code);
  }
}

// Owns what an opening has built so far; every early return releases it and
// closes the descriptor once.
struct open_guard {
  bramlo_input_t* input;
  bramlo_vorbis_t* state = nullptr;
  OggVorbis_File* vf = nullptr;
  bool opened = false;  // ov_clear then owns the descriptor
  ~open_guard() {
    if (input == nullptr) return;
    if (opened) {
      ov_clear(vf);
    } else if (input->fd >= 0) {
      bramlo_stream_close_fd(input->fd);
    }
    delete vf;
    delete state;
    input->fd = -1;
  }
};

int16_t sample_at(const char* pcm, int index) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(pcm) + 2 * index;
  return static_cast<int16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

const char* bramlo_vorbis_comment_value(const char* comment, const char* key) {
  if (comment == nullptr || key == nullptr) return nullptr;
  size_t length = strlen(key);
  if (strncasecmp(comment, key, length) != 0 || comment[length] != '=') return nullptr;
  return comment + length + 1;
}

int bramlo_vorbis_open(bramlo_input_t* input, const unsigned char* bytes, int length) {
  open_guard guard{input};
  guard.state = new (std::nothrow) bramlo_vorbis_t();
  guard.vf = new (std::nothrow) OggVorbis_File();
  if (guard.state == nullptr || guard.vf == nullptr) {
    bramlo_log_error("Malloc failed in bramlo_vorbis_open");
    return -1;
  }
  guard.state->fd = input->fd;
  guard.state->link = -1;
  int result = ov_open_callbacks(guard.state, guard.vf, reinterpret_cast<const char*>(bytes),
                                 length, kCallbacks);
  if (result != 0) {
    if (result == OV_ENOTVORBIS) return 1;
    set_open_error(result);
    return -1;
  }
  guard.opened = true;
  vorbis_info* info = ov_info(guard.vf, -1);
  if (info == nullptr) {
    bramlo_log_error("Vorbis: error reading vorbis info");
    return -1;
  }
  if (info->channels <= 0) {
    bramlo_log_error("Vorbis: Cannot decode, %d channels of audio data!", info->channels);
    return -1;
  }
  bramlo_vorbis_t* state = guard.state;
  state->vf = guard.vf;
  state->info = info;
  input->type = BRAMLO_INPUT_VORBIS;
  input->data = state;
  input->read = nullptr;
  input->readpcm = bramlo_vorbis_readpcm;
  input->close = bramlo_vorbis_close;
  guard.input = nullptr;  // the record owns it all now
  bramlo_vorbis_parse(input);
  return 0;
}

void bramlo_vorbis_parse(bramlo_input_t* input) {
  auto* state = static_cast<bramlo_vorbis_t*>(input->data);
  vorbis_info* info = ov_info(state->vf, state->link);
  if (info != nullptr) state->info = info;
  info = state->info;
  input->bitrate = static_cast<int>(info->bitrate_nominal / 1000);
  if (input->bitrate == 0)
    input->bitrate = static_cast<int>(ov_bitrate(state->vf, state->link) / 1000);
  input->samplerate = static_cast<int>(info->rate);
  input->channels = info->channels;
  bramlo_log_debug("Ogg vorbis file found, version %d, %d kbps, %d channels, %ld Hz", info->version,
                   input->bitrate, input->channels, info->rate);
  bramlo_vorbis_parse_comments(state);
}

void bramlo_vorbis_parse_comments(bramlo_vorbis_t* state) {
  vorbis_comment* comments = ov_comment(state->vf, -1);
  if (comments == nullptr) return;
  const char* artist = nullptr;
  const char* title = nullptr;
  for (int i = 0; i < comments->comments; i++) {
    const char* comment = comments->user_comments[i];
    if (comment == nullptr) continue;
    // The comment comes from the file: a line break in it must not split the
    // log line.
    std::string shown(comment);
    text_blank_line_breaks(shown.data(), shown.size());
    bramlo_log_debug("Vorbis comment found: %s", shown.c_str());
    if (const char* value = bramlo_vorbis_comment_value(comment, "artist")) {
      artist = value;
    } else if (const char* value = bramlo_vorbis_comment_value(comment, "title")) {
      title = value;
    }
  }
  bramlo_metadata_set(artist, title);
}

int bramlo_vorbis_readpcm(bramlo_input_t* input, int length, int16_t* left, int16_t* right) {
  auto* state = static_cast<bramlo_vorbis_t*>(input->data);
  if (state->frames == 0) {
    state->position = 0;
    int link = 0;
    long result;
    while ((result = ov_read(state->vf, state->pcm, sizeof state->pcm, 0, 2, 1, &link)) ==
           OV_HOLE) {
      bramlo_log_error("Skipping bad vorbis data");
    }
    if (result <= 0) return static_cast<int>(result);
    if (state->link == -1) {
      state->link = link;
    } else if (link != state->link) {
      state->link = link;
      bramlo_log_debug("New Ogg link found in bitstream");
      bramlo_vorbis_parse(input);
      bramlo_reencode_reset(input);
      bramlo_metadata_update(0);
    }
    int channels = state->info->channels;
    state->frames = static_cast<int>(result / 2);
    if (channels > 1) state->frames /= channels;
    input->bytes_read = static_cast<uint32_t>(ov_raw_tell(state->vf));
  }
  int channels = state->info->channels;
  int written = 0;
  for (; state->frames > 0 && written < length / 2; written++, state->frames--) {
    left[written] = sample_at(state->pcm, state->position);
    right[written] = channels > 1 ? sample_at(state->pcm, state->position + 1) : left[written];
    state->position += channels;
  }
  return written;
}

const char* bramlo_vorbis_decode_error(int code) {
  const char* text = text_of(kDecodeErrors, code);
  return text != nullptr ? text : "Unknown decoder error";
}

int bramlo_vorbis_close(bramlo_input_t* input) {
  auto* state = static_cast<bramlo_vorbis_t*>(input->data);
  if (state != nullptr) {
    ov_clear(state->vf);
    delete state->vf;
    delete state;
  }
  input->data = nullptr;
  input->fd = -1;
  return 0;
}

// The MPEG audio reader: frame search, VBR detection, end trimming and the raw and PCM reads.
#include "stream/mp3.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "app/log.h"
#include "app/util.h"
#include "stream/id3.h"
#include "stream/loop.h"
#include "stream/reencode.h"
#include "support/bytes.h"
#include "support/io.h"
#include "support/mpeg.h"

namespace {

constexpr int kLookahead = 4096;

// Whether bramlo_mp3_open runs (main thread only, as the whole reader).
bool opening = false;

// Reader state, the input record's data.
struct bramlo_mp3_state {
  std::vector<unsigned char> buffer;  // the look-ahead; while opening, empty once used up
  size_t length = 0;                  // valid bytes in buffer
  size_t position = 0;                // next unread byte
  // Bytes taken from the descriptor so far: the opener's first read, fills and
  // raw reads.  The raw read stops at filesize by this count, so bytes that
  // the frame search skipped cannot carry it past the trimmed end.
  int64_t fd_offset = 0;
  // From the first frame on, read follows the frames that it hands out, a
  // header standing where the frame before ends, and drops an ID3v2 tag that
  // it meets where no frame header stands (a file joined behind another).
  bool walking = false;
  bool ended = false;      // the descriptor has no more bytes to give
  int64_t frame_left = 0;  // bytes of the current frame still to hand out
  int64_t tag_left = 0;    // bytes of a tag still to drop
  size_t ahead = 0;        // unread bytes at the end read ahead only to judge
  // Bytes already handed out at the end of a chunk where a frame header may
  // begin; they are judged with the bytes that follow them.
  unsigned char pending[3] = {};
  size_t pending_length = 0;
};

bramlo_mp3_state* state_of(bramlo_input_t* input) {
  return static_cast<bramlo_mp3_state*>(input->data);
}

size_t unread(const bramlo_mp3_state* s) { return s->buffer.empty() ? 0 : s->length - s->position; }

// Bytes of the descriptor still allowed before filesize (which is known).
int64_t left_in_file(const bramlo_input_t* input, const bramlo_mp3_state* s) {
  return std::max<int64_t>(0, static_cast<int64_t>(input->filesize) - s->fd_offset);
}

constexpr const char* kVersionNames[] = {"MPEG-1", "MPEG-2 LSF", "MPEG-2.5"};
constexpr const char* kLayerNames[] = {"I", "II", "III"};
constexpr const char* kModeNames[] = {"stereo", "j-stereo", "dual-ch", "mono"};

// Whether a synced header word holds values that the reader takes: no
// reserved version, layer, bitrate index, sample-rate index or emphasis.
constexpr bool accepted(const mpeg_fields& f) {
  return f.version_bits != kMpegVersionReserved && f.layer_bits != kMpegLayerReserved &&
         f.bitrate_index != 15 && f.samplerate_index != 3 && f.emphasis != 2;
}

// The length of the frame whose header the four bytes at b hold, as
// bramlo_mp3_parse_frame and bramlo_mp3_frame_length give it, without the
// rest of the header; 0 when they hold none that the reader takes.
uint32_t frame_length_at(const unsigned char* b) {
  const uint32_t word = bytes_load_be32(b);
  if (!mpeg_synced(word)) return 0;
  const mpeg_fields f = mpeg_split(word);
  if (!accepted(f)) return 0;
  const int version = mpeg_version(f.version_bits);
  const int layer = mpeg_layer(f.layer_bits);
  return mpeg_frame_length(
      version, layer, static_cast<uint32_t>(mpeg_bitrate_kbps(version, layer, f.bitrate_index)),
      static_cast<uint32_t>(mpeg_samplerate_hz(version, f.samplerate_index)), f.padding);
}

// Offset of a "Xing" or "VBRI" tag from the start of the first frame.
constexpr int vbr_tag_offset(const bramlo_mp3_header& h) {
  if (h.version == 0) return h.channels == 2 ? 36 : 21;
  return h.channels == 2 ? 21 : 13;
}

// Makes the look-ahead hold at least need unread bytes: 1 when it does, 0 when
// the input ends first (what was read stays), -1 on an error.
int fill_buffer(bramlo_input_t* input, size_t need) {
  bramlo_mp3_state* s = state_of(input);
  size_t have = unread(s);
  if (!s->buffer.empty() && have >= need) return 1;
  if (input->filesize != 0 && static_cast<int64_t>(need - have) > left_in_file(input, s)) return 0;
  try {
    if (s->buffer.empty()) {
      s->buffer.resize(need);
      s->length = s->position = 0;
    } else {
      // Drop the bytes already used before growing, so that a long search
      // through header-like garbage cannot grow the buffer without bound.
      if (s->position > 0) {
        memmove(s->buffer.data(), s->buffer.data() + s->position, have);
        s->length = have;
        s->position = 0;
      }
      s->buffer.resize(std::max(s->buffer.size(), need));
    }
  } catch (const std::bad_alloc&) {
    bramlo_log_error("Malloc failed in bramlo_mp3_fill_buffer");
    return -1;
  }
  while (s->length - s->position < need) {
    ssize_t n = bramlo_mp3_read_fd(input->fd, s->buffer.data() + s->length,
                                   need - (s->length - s->position));
    if (n == 0) return 0;
    if (n < 0) {
      char reason[1024];
      bramlo_log_error("Error filling read buffer: %s",
                       bramlo_util_strerror(errno, reason, sizeof reason));
      return -1;
    }
    s->length += static_cast<size_t>(n);
    s->fd_offset += n;
  }
  return 1;
}

// 1 when the first frame carries a "Xing" or "VBRI" tag, 0 when not, -1 when
// the bytes could not be had.
int check_vbr(bramlo_input_t* input, const bramlo_mp3_header& header) {
  int offset = vbr_tag_offset(header);
  if (fill_buffer(input, offset + 4) <= 0) {
    bramlo_log_debug("Error trying to read VBR tag");
    return -1;
  }
  bramlo_mp3_state* s = state_of(input);
  const unsigned char* tag = s->buffer.data() + s->position + offset;
  if (memcmp(tag, "Xing", 4) == 0 || memcmp(tag, "VBRI", 4) == 0) {
    bramlo_log_debug("VBR tag found");
    return 1;
  }
  return 0;
}

// Whether two headers describe frames of one kind: version, layer and rate.
bool same_kind(const bramlo_mp3_header& a, const bramlo_mp3_header& b) {
  return a.version == b.version && a.layer == b.layer && a.samplerate == b.samplerate;
}

// Whether the four bytes at b hold a header of the kind of h, with a length.
bool header_of_kind(const unsigned char* b, const bramlo_mp3_header& h, uint32_t* length) {
  bramlo_mp3_header other;
  if (!bramlo_mp3_parse_frame(b, &other) || !same_kind(other, h)) return false;
  *length = bramlo_mp3_frame_length(&other);
  return *length != 0;
}

// Whether the header h at position at of the n bytes of window stands among
// frames of its kind: one follows it where its length says, or one that ends
// where it starts comes before it (every length that a frame of the kind may
// have is tried).
bool among_frames(const unsigned char* window, size_t n, size_t at, const bramlo_mp3_header& h) {
  const size_t next = at + bramlo_mp3_frame_length(&h);
  uint32_t length;
  if (next + 4 <= n && header_of_kind(window + next, h, &length)) return true;
  for (uint32_t index = 1; index < 15; ++index) {
    const uint32_t kbps = static_cast<uint32_t>(mpeg_bitrate_kbps(h.version, h.layer, index));
    for (uint32_t padding = 0; padding < 2; ++padding) {
      const uint32_t before =
          mpeg_frame_length(h.version, h.layer, kbps, static_cast<uint32_t>(h.samplerate), padding);
      if (before != 0 && before <= at && header_of_kind(window + at - before, h, &length) &&
          length == before)
        return true;
    }
  }
  return false;
}

// Lowers filesize to the end of the last whole frame that matches the first,
// or to the start of a last frame that is cut short.  A frame of another rate
// or bitrate (where files were joined) counts too, when it ends the file or
// stands among frames of its kind.  Works in windows from the end of the file
// back to what was read already; restores the offset.
void trim_file(bramlo_input_t* input, const bramlo_mp3_header& first) {
  if (input->filesize == 0) return;
  off_t cur = lseek(input->fd, 0, SEEK_CUR);
  if (cur < 0) return;
  int64_t end = input->filesize;
  if (cur >= end) return;
  std::vector<unsigned char> window(kLookahead);
  int64_t start;
  do {
    start = std::max<int64_t>(end - kLookahead, cur);
    size_t want = static_cast<size_t>(end - start);
    if (lseek(input->fd, start, SEEK_SET) < 0) {
      bramlo_log_debug("Error reading MP3 while trimming end");
      break;
    }
    const size_t got = bramlo_mp3_read_fd_fully(input->fd, window.data(), want);
    if (got < want) {
      bramlo_log_debug("Error reading MP3 while trimming end");
      break;
    }
    bool decided = false;
    for (int64_t i = static_cast<int64_t>(want) - 4; i >= 0; --i) {
      bramlo_mp3_header h;
      if (!bramlo_mp3_parse_frame(window.data() + i, &h)) continue;
      uint32_t length = bramlo_mp3_frame_length(&h);
      if (length == 0) continue;
      const bool like_first =
          same_kind(h, first) && (input->bitrate == 0 || h.bitrate == input->bitrate);
      // Joined files may end in frames of another rate or bitrate than the
      // first: such a header counts where it stands among frames of its kind.
      if (!like_first && start + i + length != input->filesize &&
          !among_frames(window.data(), want, static_cast<size_t>(i), h))
        continue;
      int64_t frame_start = start + i;
      int64_t frame_end = frame_start + length;
      if (frame_end < input->filesize) {
        input->filesize = static_cast<uint32_t>(frame_end);
        bramlo_log_debug("Trimmed file to %d bytes", static_cast<int>(frame_end));
      } else if (frame_end > input->filesize) {
        bramlo_log_debug("Trimmed short frame (%d bytes missing) at offset %d",
                         static_cast<int>(frame_end - input->filesize),
                         static_cast<int>(frame_start));
        input->filesize = static_cast<uint32_t>(frame_start);
      }
      decided = true;
      break;
    }
    if (decided) break;
    end = start;
  } while (start > cur);
  lseek(input->fd, cur, SEEK_SET);
}

// Keeps the 0-3 unread bytes at the front of the look-ahead and reads behind
// them as much as it has room for, never beyond filesize.  read delivers these
// bytes later, so they are not counted in bytes_read.  false, with the error
// text set, when fewer than 4 bytes are then at hand.
bool refill(bramlo_input_t* input) {
  bramlo_mp3_state* s = state_of(input);
  size_t kept = unread(s);
  try {
    if (s->buffer.size() < static_cast<size_t>(kLookahead)) s->buffer.resize(kLookahead);
  } catch (const std::bad_alloc&) {
    bramlo_log_error("Couldn't find synch");
    return false;
  }
  memmove(s->buffer.data(), s->buffer.data() + s->position, kept);
  s->position = 0;
  s->length = kept;
  size_t room = s->buffer.size() - kept;
  if (input->filesize != 0) room = std::min<int64_t>(room, left_in_file(input, s));
  const size_t got = bramlo_mp3_read_fd_fully(input->fd, s->buffer.data() + s->length, room);
  s->length += got;
  s->fd_offset += static_cast<int64_t>(got);
  if (s->length < 4) {
    bramlo_log_error("Couldn't find synch");
    return false;
  }
  return true;
}

// Whether the frame of length bytes whose header first the search stands on
// begins the audio.  It takes the input's sample rate, bitrate and channels
// from first.  A VBR tag in the frame (bitrate 0), or an input that ends
// before the next header, accepts it as it is; otherwise the next header must
// agree in version, layer and sample rate, and a different bitrate there means
// VBR (bitrate 0).
bool confirm_frame(bramlo_input_t* input, const bramlo_mp3_header& first, uint32_t length) {
  bramlo_mp3_state* s = state_of(input);
  input->samplerate = first.samplerate;
  input->bitrate = first.bitrate;
  input->channels = first.channels;
  if (check_vbr(input, first) != 0) {
    input->bitrate = 0;
    return true;
  }
  if (fill_buffer(input, length + 4) <= 0) return true;
  bramlo_mp3_header second;
  const unsigned char* next = s->buffer.data() + s->position + length;
  if (!bramlo_mp3_parse_frame(next, &second) || second.version != first.version ||
      second.layer != first.layer || second.samplerate != first.samplerate) {
    // The offset in the file: the look-ahead holds the last bytes taken.
    bramlo_log_debug("Bad frame at offset %d",
                     static_cast<int>(s->fd_offset - s->length + s->position));
    return false;
  }
  if (second.bitrate != first.bitrate) {
    bramlo_log_debug("Bit rate of first frame (%d) doesn't match second frame (%d), assuming VBR",
                     first.bitrate, second.bitrate);
    input->bitrate = 0;
  }
  return true;
}

// Searches the look-ahead, refilled whenever fewer than 4 bytes are left
// unread, for the first frame that confirm_frame accepts, and leaves the
// reader standing on it with its header in *first; *garbage counts the bytes
// skipped.  false, with the error text set, when the input ends first.
bool find_first_frame(bramlo_input_t* input, bramlo_mp3_header* first, int* garbage) {
  bramlo_mp3_state* s = state_of(input);
  for (;;) {
    if (unread(s) < 4 && !refill(input)) return false;
    while (unread(s) >= 4) {
      if (bramlo_mp3_parse_frame(s->buffer.data() + s->position, first)) {
        const uint32_t length = bramlo_mp3_frame_length(first);
        if (length != 0 && confirm_frame(input, *first, length)) return true;
      }
      ++s->position;
      ++*garbage;
    }
  }
}

// The debug lines that describe the first frame.
void log_first_frame(const bramlo_input_t* input, const bramlo_mp3_header& first) {
  const char* version = kVersionNames[first.version];
  const char* layer = kLayerNames[first.layer - 1];
  const char* mode = kModeNames[first.mode];
  if (input->bitrate != 0)
    bramlo_log_debug("%s layer %s, %d kbps, %d Hz, %s", version, layer, input->bitrate,
                     input->samplerate, mode);
  else
    bramlo_log_debug("%s layer %s, VBR, %d Hz, %s", version, layer, input->samplerate, mode);
  bramlo_log_debug("Ext: %d\tMode_Ext: %d\tCopyright: %d\tOriginal: %d", first.extension,
                   first.mode_ext, first.copyright, first.original);
  bramlo_log_debug("Error Protection: %d\tEmphasis: %d\tPadding: %d", first.error_protection,
                   first.emphasis, first.padding);
}

// The detection: 0 with the reader standing on the first accepted frame and
// the end of the file trimmed, 1 when the input is not MPEG audio, -1 with the
// error text set.
int parse_file(bramlo_input_t* input) {
  bramlo_mp3_state* s = state_of(input);
  if (unread(s) < 4) return 1;
  const unsigned char* head = s->buffer.data() + s->position;
  if (memcmp(head, "OggS", 4) == 0) return 1;
  if (memcmp(head, "ID3", 3) == 0) bramlo_id3v2_parse(input);

  if (unread(s) <= 3) fill_buffer(input, kLookahead);
  if (unread(s) <= 3) {
    bramlo_log_error("Short file");
    return -1;
  }

  bramlo_mp3_header first;
  int garbage = 0;
  if (!find_first_frame(input, &first, &garbage)) return -1;
  // A read that a stop request refused may have made the search accept a frame
  // without its proof (the tag check, the second frame): the open fails, as
  // when the reads fail before any frame is found.
  if (bramlo_stream_reads_refused()) {
    bramlo_log_error("Couldn't find synch");
    return -1;
  }
  if (garbage != 0) bramlo_log_debug("Skipped %d bytes of garbage before MP3", garbage);
  trim_file(input, first);
  log_first_frame(input, first);
  return 0;
}

// The bytes that decide what stands where no frame goes on: a tag header.
constexpr size_t kDecideBytes = 10;

// Whether the rest bytes at b, fewer than kDecideBytes, may still turn out to
// begin a frame header or a tag header once more bytes come.
bool undecided(const unsigned char* b, size_t rest) {
  if (b[0] == 0xFF) return rest < 4 && (rest < 2 || (b[1] & 0xE0) == 0xE0);
  return bramlo_id3v2_tag_length(b, rest) < 0;
}

// The bytes from a position on, for judging what stands there, into view: the
// pending bytes, then the left bytes of the chunk at tail, then the unread
// look-ahead; as many as a tag header needs, when there are.
size_t gather(const bramlo_mp3_state* s, const unsigned char* tail, size_t left,
              unsigned char* view) {
  size_t n = s->pending_length;
  memcpy(view, s->pending, n);
  const size_t from_tail = std::min(left, kDecideBytes - n);
  memcpy(view + n, tail, from_tail);
  n += from_tail;
  const size_t more = std::min(unread(s), kDecideBytes - n);
  if (more > 0) memcpy(view + n, s->buffer.data() + s->position, more);
  return n + more;
}

// Walks the span bytes of chunk from *at on, in place, keeping at *out what
// goes on: whole frames jumped by their lengths, bytes outside frames as they
// are; tags are dropped.  What stands where no frame goes on is judged by the
// bytes behind it, the unread look-ahead following the chunk.  A chunk may end
// on bytes that can only begin a frame header: they go on and stay pending.
// false when it stops short of the span's end for want of bytes to judge the
// beginning of a tag, which only happens while final is false.
bool walk(bramlo_mp3_state* s, unsigned char* chunk, size_t span, bool final, size_t* at,
          size_t* out) {
  for (;;) {
    const size_t left = span - *at;
    if (s->pending_length == 0) {
      if (left == 0) return true;
      if (s->tag_left > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(s->tag_left, left));
        *at += n;
        s->tag_left -= n;
        continue;
      }
      if (s->frame_left > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(s->frame_left, left));
        if (*out != *at) memmove(chunk + *out, chunk + *at, n);
        *out += n;
        *at += n;
        s->frame_left -= n;
        continue;
      }
    }
    const unsigned char* b = chunk + *at;
    size_t rest = left;
    unsigned char view[kDecideBytes];
    if (s->pending_length > 0 || rest < kDecideBytes) {
      rest = gather(s, b, left, view);
      b = view;
    }
    if (rest >= 4 && (s->frame_left = frame_length_at(b)) != 0) {
      s->frame_left -= static_cast<int64_t>(s->pending_length);
      s->pending_length = 0;
      continue;
    }
    // Pending bytes hold no "I", so no tag begins with them.
    const int tag = bramlo_id3v2_tag_length(b, rest);
    if (tag > 0) {
      bramlo_log_debug("Skipped an ID3v2 tag of %d bytes within the MP3", tag);
      s->tag_left = tag;
      continue;
    }
    if (!final && rest < kDecideBytes && undecided(b, rest)) {
      // No tag begins with the rest of the chunk unless it holds an "I".
      if (s->pending_length + left > sizeof s->pending ||
          std::find(chunk + *at, chunk + span, 'I') != chunk + span)
        return false;
      memcpy(s->pending + s->pending_length, chunk + *at, left);
      s->pending_length += left;
      memmove(chunk + *out, chunk + *at, left);
      *out += left;
      *at = span;
      return true;
    }
    if (s->pending_length > 0) {
      // A pending byte outside frames: it went on already.
      memmove(s->pending, s->pending + 1, --s->pending_length);
    } else {
      chunk[(*out)++] = chunk[(*at)++];
    }
  }
}

// One read of up to count bytes of the descriptor into to, never beyond
// filesize; ended is set at the end of the input.  The number read, or -1 on
// a read error with errno current.
ssize_t read_limited(bramlo_input_t* input, unsigned char* to, size_t count) {
  bramlo_mp3_state* s = state_of(input);
  if (input->filesize != 0)
    count = static_cast<size_t>(std::min<int64_t>(count, left_in_file(input, s)));
  if (s->ended || count == 0) {
    s->ended = true;
    return 0;
  }
  const ssize_t n = bramlo_mp3_read_fd(input->fd, to, count);
  if (n < 0) return -1;
  if (n == 0) s->ended = true;
  s->fd_offset += n;
  return n;
}

// Reads a few bytes more behind the look-ahead, to judge the end of a chunk;
// they count as read ahead.  false at the end of the input or on a failure.
bool read_ahead(bramlo_input_t* input) {
  bramlo_mp3_state* s = state_of(input);
  try {
    if (s->buffer.size() < s->length + kDecideBytes) s->buffer.resize(s->length + kDecideBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const ssize_t n = read_limited(input, s->buffer.data() + s->length, kDecideBytes);
  if (n <= 0) return false;
  s->length += static_cast<size_t>(n);
  s->ahead += static_cast<size_t>(n);
  return true;
}

// The raw read once the first frame is accepted.  Each call takes the bytes
// that the read took before tags within the audio were dropped: the rest of
// the look-ahead up to count, else one read of the descriptor, straight into
// buffer, so that the chunks of an ordinary file stay as they were.  Only
// when the end of a chunk cannot be judged alone are a few bytes more read
// ahead, which the next call takes first.  A call whose bytes were all dropped
// goes on with the next.  bytes_read counts the bytes taken, dropped ones
// included.
int read_walking(bramlo_input_t* input, unsigned char* buffer, int count) {
  bramlo_mp3_state* s = state_of(input);
  const size_t want = static_cast<size_t>(count);
  for (;;) {
    const size_t lookahead = unread(s) - s->ahead;
    size_t span = std::min(lookahead > 0 ? lookahead : s->ahead, want);
    if (span > 0) memcpy(buffer, s->buffer.data() + s->position, span);
    s->position += span;
    if (lookahead == 0) {
      s->ahead -= span;
      if (s->ahead == 0 && span < want) {
        const ssize_t n = read_limited(input, buffer + span, want - span);
        if (n < 0) {
          // The bytes read ahead stay in the look-ahead for the next call.
          s->position -= span;
          s->ahead = span;
          return -1;
        }
        span += static_cast<size_t>(n);
      }
    }
    if (unread(s) == 0) s->position = s->length = 0;
    if (span == 0) return 0;
    size_t at = 0;
    size_t out = 0;
    bool final = s->ended;
    // A failed read judges the bytes as at the end; the next call meets the
    // failure again.
    while (!walk(s, buffer, span, final, &at, &out)) final = !read_ahead(input);
    input->bytes_read += static_cast<uint32_t>(span);
    if (out > 0) return static_cast<int>(out);
  }
}

// The raw read while the input is opened (the ID3v2 tag at the start is read
// through it): the rest of the look-ahead, then the descriptor up to filesize.
int read_plain(bramlo_input_t* input, unsigned char* buffer, int count) {
  bramlo_mp3_state* s = state_of(input);
  int delivered;
  if (unread(s) > 0) {
    size_t take = std::min(unread(s), static_cast<size_t>(count));
    memcpy(buffer, s->buffer.data() + s->position, take);
    s->position += take;
    if (s->position == s->length) {
      std::vector<unsigned char>().swap(s->buffer);
      s->length = s->position = 0;
    }
    delivered = static_cast<int>(take);
  } else {
    if (!s->buffer.empty()) {
      std::vector<unsigned char>().swap(s->buffer);
      s->length = s->position = 0;
    }
    if (input->filesize != 0)
      count = static_cast<int>(std::min<int64_t>(count, left_in_file(input, s)));
    if (count == 0) return 0;
    ssize_t n = bramlo_mp3_read_fd(input->fd, buffer, static_cast<size_t>(count));
    if (n < 0) return -1;
    s->fd_offset += n;
    delivered = static_cast<int>(n);
  }
  input->bytes_read += static_cast<uint32_t>(delivered);
  return delivered;
}

void release(bramlo_input_t* input) {
  delete state_of(input);
  input->data = nullptr;
}

}  // namespace

ssize_t bramlo_mp3_read_fd(int fd, void* buffer, size_t count) {
  for (;;) {
    // Reads of an input that never ends (/dev/zero, a pipe that is never
    // empty) never block, so no EINTR would end the frame search or a tag
    // skip: the stop request is tested before every read.
    if (bramlo_stream_reads_refused()) {
      errno = EINTR;
      return -1;
    }
    ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
    // While the input is being opened (a tag skipped on a stalled standard
    // input or FIFO) a signal has its work done at once, as the opener's own
    // waits do; a skip then gives the entry up.
    if (opening) {
      bramlo_stream_open_interrupted();
    } else if (!bramlo_stream_resume_read(errno)) {
      return n;
    }
  }
}

size_t bramlo_mp3_read_fd_fully(int fd, unsigned char* buffer, size_t count) {
  return io_read_fully(buffer, count,
                       [fd](unsigned char* at, size_t n) { return bramlo_mp3_read_fd(fd, at, n); });
}

int bramlo_mp3_parse_frame(const unsigned char* b, bramlo_mp3_header* h) {
  const uint32_t word = bytes_load_be32(b);
  if (!mpeg_synced(word)) return 0;
  const mpeg_fields f = mpeg_split(word);
  if (!accepted(f)) return 0;
  h->version = mpeg_version(f.version_bits);
  h->layer = mpeg_layer(f.layer_bits);
  h->error_protection = 1 - static_cast<int>(f.protection_bit);
  h->bitrate = mpeg_bitrate_kbps(h->version, h->layer, f.bitrate_index);
  h->samplerate = mpeg_samplerate_hz(h->version, f.samplerate_index);
  h->padding = static_cast<int>(f.padding);
  h->extension = static_cast<int>(f.extension);
  h->mode = static_cast<int>(f.mode);
  h->mode_ext = static_cast<int>(f.mode_extension);
  h->copyright = static_cast<int>(f.copyright);
  h->original = static_cast<int>(f.original);
  h->emphasis = static_cast<int>(f.emphasis);
  h->channels = mpeg_channels(f.mode);
  return 1;
}

uint32_t bramlo_mp3_frame_length(const bramlo_mp3_header* h) {
  return mpeg_frame_length(h->version, h->layer, static_cast<uint32_t>(h->bitrate),
                           static_cast<uint32_t>(h->samplerate), static_cast<uint32_t>(h->padding));
}

int bramlo_mp3_open(bramlo_input_t* input, const unsigned char* bytes, int count) {
  if (count <= 0) return -1;
  bramlo_mp3_state* s = new (std::nothrow) bramlo_mp3_state();
  if (s == nullptr) {
    bramlo_log_error("Malloc failed in bramlo_mp3_open");
    return -1;
  }
  try {
    s->buffer.assign(bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    delete s;
    bramlo_log_error("Malloc failed in bramlo_mp3_open");
    return -1;
  }
  s->length = static_cast<size_t>(count);
  s->fd_offset = count;
  input->type = BRAMLO_INPUT_MP3;
  input->data = s;
  opening = true;
  input->read = bramlo_mp3_read;
  input->readpcm = bramlo_mp3_readpcm;
  input->close = bramlo_mp3_close;

  bramlo_id3v1_parse(input);
  int result = parse_file(input);
  opening = false;
  if (result == 0) s->walking = true;
  if (result != 0) {
    release(input);
    input->read = nullptr;
    input->readpcm = nullptr;
    input->close = nullptr;
  }
  return result;
}

int bramlo_mp3_read(bramlo_input_t* input, unsigned char* buffer, int count) {
  if (count <= 0) return 0;
  return state_of(input)->walking ? read_walking(input, buffer, count)
                                  : read_plain(input, buffer, count);
}

int bramlo_mp3_readpcm(bramlo_input_t* input, int length, int16_t* left, int16_t* right) {
  unsigned char block[kLookahead];
  for (;;) {
    int n = bramlo_mp3_read(input, block, sizeof block);
    if (n <= 0) return n;
    int samples = bramlo_reencode_decode(block, n, length, left, right);
    if (samples != 0) return samples;
  }
}

int bramlo_mp3_close(bramlo_input_t* input) {
  release(input);
  return bramlo_stream_close_fd(input->fd);
}

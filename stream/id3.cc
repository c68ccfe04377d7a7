// The ID3v1 and ID3v2 tag readers: artist and title, and the tag bytes kept from the audio.
#include "stream/id3.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "app/log.h"
#include "app/util.h"
#include "stream/loop.h"
#include "stream/metadata.h"
#include "stream/mp3.h"
#include "support/bytes.h"
#include "support/io.h"
#include "support/text.h"

namespace {

// Logs a problem of a tag.  While SIGINT or SIGTERM waits, or once a skip gave
// the entry up, the reads of the input fail without reading
// (bramlo_mp3_read_fd) and the open fails: nothing is logged then, since the
// tag is not at fault.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
  if (bramlo_stream_reads_refused()) return;
  char line[BRAMLO_LOG_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  bramlo_log_string("%s\n", line);
}

// Texts end up in one-line log messages and in the cue file.
void blank_line_breaks(std::string* text) { text_blank_line_breaks(text->data(), text->size()); }

// An ID3v1 field: up to its first zero byte, trailing blanks removed.
std::string v1_field(const unsigned char* bytes, size_t size) {
  const unsigned char* end = std::find(bytes, bytes + size, 0);
  std::string text(bytes, end);
  text.erase(text.find_last_not_of(' ') + 1);
  blank_line_breaks(&text);
  return text;
}

void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 up to the first zero unit, as UTF-8.  Without a byte-order mark the
// text is taken as big-endian.
std::string utf16_to_utf8(const unsigned char* p, size_t size) {
  bool little = false;
  if (size >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    little = p[0] == 0xFF;
    p += 2;
    size -= 2;
  }
  size_t units = size / 2;
  auto unit = [&](size_t i) -> uint32_t {
    return little ? p[2 * i] | (p[2 * i + 1] << 8) : (p[2 * i] << 8) | p[2 * i + 1];
  };
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = unit(i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(&out, c);
  }
  return out;
}

// What is known of one ID3v2 tag while it is read.
struct id3v2_tag {
  int major = 0;
  int revision = 0;
  int flags = 0;
  int64_t size = 0;
  int64_t consumed = 0;  // bytes read behind the tag header
  bool has_artist = false;
  bool has_title = false;
  std::string artist;
  std::string title;
};

// Reads exactly count bytes through the input's raw read; false when the
// input ends or fails first.
bool read_exact(bramlo_input_t* input, unsigned char* buffer, size_t count) {
  return io_read_fully(buffer, count, [input](unsigned char* at, size_t n) {
           return input->read(input, at, static_cast<int>(n));
         }) == count;
}

int skip_data(bramlo_input_t* input, id3v2_tag* tag, int64_t n) {
  unsigned char scratch[BRAMLO_ID3_SCRATCH_SIZE];
  while (n > 0) {
    int want = static_cast<int>(std::min<int64_t>(n, sizeof scratch));
    int got = input->read(input, scratch, want);
    if (got <= 0) {
      report("Error skipping in ID3v2 tag.");
      return -1;
    }
    tag->consumed += got;
    n -= got;
  }
  return 0;
}

// The extended header: 0 when it was read and skipped, -1 when the input
// ended or failed inside it, 1 when it would reach beyond the tag (then nothing
// more of it is read).
int read_exthdr(bramlo_input_t* input, id3v2_tag* tag) {
  unsigned char head[6];
  if (tag->size - tag->consumed < static_cast<int64_t>(sizeof head)) return 1;
  if (!read_exact(input, head, sizeof head)) return -1;
  tag->consumed += 6;
  int64_t further;
  if (tag->major == 3) {
    int64_t size = bramlo_id3v2_decode_unsafe(head);
    bramlo_log_debug("ID3v2: %lld byte extended header found, skipping.",
                     static_cast<long long>(size));
    further = size - 2;
  } else {
    int64_t size = bramlo_id3v2_decode_synchsafe(head);
    bramlo_log_debug("ID3v2: %lld byte extended header found, skipping.",
                     static_cast<long long>(size));
    further = size - 6;
  }
  if (further > tag->size - tag->consumed) return 1;
  return further > 0 ? skip_data(input, tag, further) : 0;
}

int frame_header_size(const id3v2_tag& tag) { return tag.major < 3 ? 6 : 10; }

// Bytes behind a tag's body: the footer, a copy of the header that only
// version 4 defines.
int footer_size(int major, int flags) { return major == 4 && (flags & 0x10) != 0 ? 10 : 0; }

// One frame: its bytes (header and body), 0 at the padding, -1 on failure.
int64_t read_frame(bramlo_input_t* input, id3v2_tag* tag) {
  const int header_size = frame_header_size(*tag);
  unsigned char header[10];
  if (!read_exact(input, header, header_size)) {
    report("Error reading ID3v2 frame");
    return -1;
  }
  tag->consumed += header_size;
  if (header[0] == 0) return 0;
  int64_t size;
  if (tag->major < 3)
    size = (header[3] << 16) | (header[4] << 8) | header[5];
  else if (tag->major == 3)
    size = bramlo_id3v2_decode_unsafe(header + 4);
  else
    size = bramlo_id3v2_decode_synchsafe(header + 4);
  if (size > tag->size - tag->consumed) {
    report("Error parsing ID3v2 frame header: Frame too large (%lld bytes)",
           static_cast<long long>(size));
    return -1;
  }
  const char* artist_id = tag->major < 3 ? "TP1" : "TPE1";
  const char* title_id = tag->major < 3 ? "TT2" : "TIT2";
  size_t id_size = tag->major < 3 ? 3 : 4;
  bool is_artist = memcmp(header, artist_id, id_size) == 0;
  bool is_title = memcmp(header, title_id, id_size) == 0;
  if (!is_artist && !is_title) return skip_data(input, tag, size) < 0 ? -1 : header_size + size;

  // Only the first bytes of a long text are kept; the rest is read and dropped
  // as part of the same body.
  size_t keep = static_cast<size_t>(std::min<int64_t>(size, BRAMLO_ID3_TEXT_LIMIT));
  std::vector<unsigned char> body;
  try {
    body.resize(keep);
  } catch (const std::bad_alloc&) {
    report("Error allocating memory while reading ID3v2 frame");
    return -1;
  }
  bool read = read_exact(input, body.data(), keep);
  for (int64_t rest = size - static_cast<int64_t>(keep); read && rest > 0;) {
    unsigned char scratch[BRAMLO_ID3_SCRATCH_SIZE];
    size_t piece = static_cast<size_t>(std::min<int64_t>(rest, sizeof scratch));
    read = read_exact(input, scratch, piece);
    rest -= static_cast<int64_t>(piece);
  }
  if (!read) {
    report("Error reading ID3v2 frame data");
    return -1;
  }
  tag->consumed += size;
  std::string text = bramlo_id3v2_frame_text(body.data(), keep);
  if (is_title) {
    bramlo_log_debug("ID3v2: Title found: %s", text.c_str());
    tag->title = std::move(text);
    tag->has_title = true;
  } else {
    bramlo_log_debug("ID3v2: Artist found: %s", text.c_str());
    tag->artist = std::move(text);
    tag->has_artist = true;
  }
  return header_size + size;
}

}  // namespace

int bramlo_id3v2_tag_length(const unsigned char* b, size_t count) {
  // The flags that major versions 2, 3 and 4 define.
  static constexpr unsigned char kDefinedFlags[] = {0xC0, 0xE0, 0xF0};
  constexpr size_t kHeader = 10;
  for (size_t i = 0; i < count && i < kHeader; ++i) {
    bool fits;
    if (i < 3)
      fits = b[i] == "ID3"[i];
    else if (i == 3)
      fits = b[3] >= 2 && b[3] <= 4;
    else if (i == 4)
      fits = b[4] != 0xFF;
    else if (i == 5)
      fits = (b[5] & ~kDefinedFlags[b[3] - 2]) == 0;
    else
      fits = b[i] < 0x80;
    if (!fits) return 0;
  }
  if (count < kHeader) return -1;
  return static_cast<int>(kHeader + bramlo_id3v2_decode_synchsafe(b + 6)) + footer_size(b[3], b[5]);
}

uint32_t bramlo_id3v2_decode_synchsafe(const unsigned char* b) {
  return (static_cast<uint32_t>(b[0]) << 21) | (static_cast<uint32_t>(b[1]) << 14) |
         (static_cast<uint32_t>(b[2]) << 7) | b[3];
}

uint32_t bramlo_id3v2_decode_unsafe(const unsigned char* b) { return bytes_load_be32(b); }

std::string bramlo_id3v2_frame_text(const unsigned char* body, size_t size) {
  if (size == 0) return std::string();
  const unsigned char* text = body + 1;
  size_t length = size - 1;
  std::string out;
  if (body[0] == 1 || body[0] == 2)
    out = utf16_to_utf8(text, length);
  else
    out.assign(text, std::find(text, text + length, 0));
  blank_line_breaks(&out);
  return out;
}

void bramlo_id3v1_parse(bramlo_input_t* input) {
  // A file shorter than a tag cannot hold one.
  if (input->filesize < 128) return;
  off_t saved = lseek(input->fd, 0, SEEK_CUR);
  if (saved < 0) return;
  struct seek_back {
    int fd;
    off_t offset;
    ~seek_back() { lseek(fd, offset, SEEK_SET); }
  } restore{input->fd, saved};
  if (lseek(input->fd, -128, SEEK_END) < 0) return;
  unsigned char marker[3];
  if (bramlo_mp3_read_fd_fully(input->fd, marker, 3) < 3 || memcmp(marker, "TAG", 3) != 0) return;
  input->filesize -= 128;

  char reason[1024];
  unsigned char field[30];
  if (bramlo_mp3_read_fd_fully(input->fd, field, 30) < 30) {
    report("Error reading ID3v1 song title: %s",
           bramlo_util_strerror(errno, reason, sizeof reason));
    return;
  }
  std::string title = v1_field(field, 30);
  bramlo_log_debug("ID3v1: Title: %s", title.c_str());
  if (bramlo_mp3_read_fd_fully(input->fd, field, 30) < 30) {
    report("Error reading ID3v1 artist: %s", bramlo_util_strerror(errno, reason, sizeof reason));
    return;
  }
  std::string artist = v1_field(field, 30);
  bramlo_log_debug("ID3v1: Artist: %s", artist.c_str());
  bramlo_metadata_set(artist.c_str(), title.c_str());
}

void bramlo_id3v2_parse(bramlo_input_t* input) {
  unsigned char header[10];
  if (!read_exact(input, header, sizeof header)) {
    report("Error reading ID3v2");
    return;
  }
  id3v2_tag tag;
  tag.major = header[3];
  tag.revision = header[4];
  tag.flags = header[5];
  tag.size = bramlo_id3v2_decode_synchsafe(header + 6);
  bramlo_log_debug("ID3v2: version %d.%d. Tag size is %lld bytes.", tag.major, tag.revision,
                   static_cast<long long>(tag.size));
  if (tag.major > 4) {
    bramlo_log_debug("ID3v2: Version greater than maximum supported (4), skipping");
    skip_data(input, &tag, tag.size);
    return;
  }
  // An extended header that claims more than the tag holds leaves the frames'
  // start unknown: the rest of the tag is skipped, so that the audio behind it
  // is not read away.
  int extended = 0;
  if ((tag.major == 3 || tag.major == 4) && (tag.flags & 0x40) != 0) {
    extended = read_exthdr(input, &tag);
    if (extended != 0) report("Error reading ID3v2 extended header");
    if (extended < 0) return;
  }
  int64_t remaining = extended == 0 ? tag.size - tag.consumed : 0;
  while (remaining > frame_header_size(tag) && !(tag.has_artist && tag.has_title)) {
    int64_t n = read_frame(input, &tag);
    if (n < 0) {
      report("Error reading ID3v2 frames, skipping to end of ID3v2 tag");
      break;
    }
    if (n == 0) break;
    remaining -= n;
  }
  if (tag.has_artist || tag.has_title)
    bramlo_metadata_set(tag.has_artist ? tag.artist.c_str() : nullptr,
                        tag.has_title ? tag.title.c_str() : nullptr);
  if (tag.size - tag.consumed > 0) skip_data(input, &tag, tag.size - tag.consumed);
  if (const int footer = footer_size(tag.major, tag.flags)) skip_data(input, &tag, footer);
}

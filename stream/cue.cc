// The cue file: eight lines describing the current track, rewritten after every chunk.
#include "stream/cue.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "app/util.h"
#include "stream/metadata.h"
#include "support/text.h"
#include "support/timing.h"

namespace {

// The file stays open between rewrites, which are made in place: a rewrite
// costs one write, whereas opening, truncating and closing the file would have
// the file system free and allocate its blocks and start writing them out
// every time.  It is reopened (with the same checks as at the first open) when
// the path changes or names another file than the open one, so that a file
// removed or replaced while streaming is written anew.  Looking the path up costs as
// much as the write, so it is done at most once a second (and at the first
// rewrite after bramlo_cue_recheck); in between, a file removed or replaced
// meanwhile keeps receiving the rewrites until the next look.
struct kept_file_t {
  FILE* file = nullptr;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;          // the file's length as last seen or written
  int64_t checked_ms = 0;  // when the path was last looked up
  bool recheck = false;    // look the path up at the next rewrite
};

// The fourth line for a bitrate and size, formatted again only when either
// changes (once a track).
struct play_time_t {
  bool valid = false;
  int bitrate = 0;
  unsigned int filesize = 0;
  char text[32] = "";
  size_t length = 0;
};

// The module's state.
struct cue_t {
  int lineno = 0;
  bool has_override = false;
  std::string override_path;
  char default_path[1024] = "";
  // The base directory that default_path was formatted from: the path is
  // formatted again only when the setting changes.
  std::string default_base;
  bool default_valid = false;
  kept_file_t kept;
  play_time_t play_time;
};
cue_t cue;

constexpr int64_t kCheckIntervalMs = 1000;

void close_kept() {
  bramlo_util_fclose(cue.kept.file);
  cue.kept.file = nullptr;
  cue.kept.path.clear();
}

// The descriptor to rewrite path through, -1 when it cannot be opened.
int cue_descriptor(const char* path) {
  kept_file_t& kept = cue.kept;
  if (kept.file != nullptr && kept.path == path) {
    const int64_t now = timing_monotonic_ms();
    if (!kept.recheck && now - kept.checked_ms < kCheckIntervalMs) return fileno(kept.file);
    kept.recheck = false;
    kept.checked_ms = now;
    struct stat st;
    if (::lstat(path, &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino) {
      kept.size = st.st_size;
      return fileno(kept.file);
    }
  }
  close_kept();
  // Not following a symbolic link, never blocking on a FIFO, regular files
  // only; the file is opened truncated.
  FILE* file = bramlo_util_fopen_for_writing(path);
  if (file == nullptr) return -1;
  struct stat st;
  if (::fstat(fileno(file), &st) != 0) {
    bramlo_util_fclose(file);
    return -1;
  }
  kept.file = file;
  kept.path = path;
  kept.dev = st.st_dev;
  kept.ino = st.st_ino;
  kept.size = 0;
  kept.checked_ms = timing_monotonic_ms();
  kept.recheck = false;
  return fileno(file);
}

// Writes text over the start of the file and cuts off what is left of a
// longer earlier text.
bool rewrite(int fd, const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, text + done, length - done, static_cast<off_t>(done));
    // Retried without a stop test: a write to a regular file never waits for a reader.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (cue.kept.size > static_cast<off_t>(length) &&
      ::ftruncate(fd, static_cast<off_t>(length)) != 0)
    return false;
  cue.kept.size = static_cast<off_t>(length);
  return true;
}

// Decimal digits of value at out; the number of bytes written (at most 20).
size_t put_unsigned(char* out, uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  return n;
}

// As "%d" prints value; at most 11 bytes.
size_t put_int(char* out, int value) {
  if (value >= 0) return put_unsigned(out, static_cast<uint64_t>(value));
  out[0] = '-';
  return 1 + put_unsigned(out + 1, static_cast<uint64_t>(-static_cast<int64_t>(value)));
}

// The text of a line with every carriage return and line feed as a blank.
char* put_line(char* out, const char* text, size_t length) {
  memcpy(out, text, length);
  text_blank_line_breaks(out, length);
  out[length] = '\n';
  return out + length + 1;
}

const play_time_t& play_time_for(int bitrate, unsigned int filesize) {
  play_time_t& play_time = cue.play_time;
  if (!play_time.valid || play_time.bitrate != bitrate || play_time.filesize != filesize) {
    bramlo_util_file_time(bitrate, filesize, play_time.text);
    play_time.length = strlen(play_time.text);
    play_time.bitrate = bitrate;
    play_time.filesize = filesize;
    play_time.valid = true;
  }
  return play_time;
}

}  // namespace

size_t bramlo_cue_format_percent(double value, char* out) {
  // value * 10^6 rounded to an integer, as printf rounds the exact binary
  // value: to nearest, a tie to even.  value = mantissa * 2^exponent with a
  // 53-bit mantissa and, below 10^13 (< 2^44), a negative exponent; then
  // mantissa * 10^6 fits into 128 bits and the rounded result into 64.
  // Everything else (also infinities and NaN) is left to snprintf.
  const double magnitude = std::fabs(value);
  if (!(magnitude < 1e13)) {
    const int n = snprintf(out, BRAMLO_CUE_PERCENT_SIZE, "%f", value);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t at = 0;
  if (std::signbit(value)) out[at++] = '-';
  uint64_t scaled = 0;
  if (magnitude != 0) {
    int exponent = 0;
    const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
    const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;  // magnitude = mantissa * 2^exponent, exactly
    using u128 = unsigned __int128;
    const u128 product = static_cast<u128>(mantissa) * 1000000u;
    if (exponent > -120) {
      const int shift = -exponent;
      const u128 quotient = product >> shift;
      const u128 rest = product - (quotient << shift);
      const u128 half = static_cast<u128>(1) << (shift - 1);
      scaled = static_cast<uint64_t>(quotient);
      if (rest > half || (rest == half && (scaled & 1) != 0)) scaled++;
    }  // else below 2^-67: far less than half a millionth, rounds to 0
  }
  at += put_unsigned(out + at, scaled / 1000000);
  out[at++] = '.';
  uint64_t decimals = scaled % 1000000;
  for (int i = 5; i >= 0; i--) {
    out[at + static_cast<size_t>(i)] = static_cast<char>('0' + decimals % 10);
    decimals /= 10;
  }
  at += 6;
  out[at] = '\0';
  return at;
}

void bramlo_cue_set_lineno(int lineno) { cue.lineno = lineno; }

void bramlo_cue_set_filename(const char* name) {
  cue.has_override = name != nullptr;
  cue.override_path = name != nullptr ? name : "";
}

const char* bramlo_cue_get_filename(void) {
  if (cue.has_override) return cue.override_path.c_str();
  const char* base = bramlo_config.base_directory;
  if (cue.default_valid && base != nullptr && cue.default_base == base) return cue.default_path;
  cue.default_valid = false;
  // A path that does not fit is refused, never cut and written elsewhere.
  if (bramlo_util_base_path(cue.default_path, sizeof cue.default_path, base, "bramlo.cue") != 0) {
    return nullptr;
  }
  cue.default_base = base;
  cue.default_valid = true;
  return cue.default_path;
}

void bramlo_cue_recheck(void) { cue.kept.recheck = true; }

void bramlo_cue_update(bramlo_input_t* input) {
  if (input == nullptr) return;
  const char* path = bramlo_cue_get_filename();
  const int fd = path != nullptr ? cue_descriptor(path) : -1;
  if (fd < 0) {
    bramlo_log("Could not open cuefile [%s] for writing, cuefile not updated!",
               bramlo_util_nullcheck(path));
    return;
  }
  char artist[1024];
  char title[1024];
  artist[0] = title[0] = '\0';  // stays so when no artist or title is set
  bramlo_metadata_get(artist, sizeof artist, title, sizeof title);
  const play_time_t& time = play_time_for(input->bitrate, input->filesize);
  char percent[BRAMLO_CUE_PERCENT_SIZE];
  const size_t percent_length = bramlo_cue_format_percent(
      bramlo_util_percent(static_cast<int>(input->bytes_read), static_cast<int>(input->filesize)),
      percent);

  // The eight lines as "%s\n%u\n%d\n%s\n%f\n%d\n%s\n%s\n" prints them, with
  // every carriage return and line feed of the path as a blank (the artist and
  // title have none left), so that the file always has eight lines.
  const char* track = bramlo_util_nullcheck(input->path);
  const size_t track_length = strlen(track);
  const size_t artist_length = strlen(artist);
  const size_t title_length = strlen(title);
  const size_t most =
      track_length + 20 + 11 + time.length + percent_length + 11 + artist_length + title_length + 8;
  char stack_text[4096];
  std::vector<char> heap_text;
  char* text = stack_text;
  if (most > sizeof stack_text) {
    heap_text.resize(most);
    text = heap_text.data();
  }
  char* at = put_line(text, track, track_length);
  at += put_unsigned(at, input->filesize);
  *at++ = '\n';
  at += put_int(at, input->bitrate);
  *at++ = '\n';
  at = put_line(at, time.text, time.length);
  at = put_line(at, percent, percent_length);
  at += put_int(at, cue.lineno);
  *at++ = '\n';
  at = put_line(at, artist, artist_length);
  at = put_line(at, title, title_length);
  // A failed write is not logged, nor is a failed close: the file is opened
  // afresh at the next update, which logs when that open fails.
  if (!rewrite(fd, text, static_cast<size_t>(at - text))) close_kept();
}

void bramlo_cue_shutdown(void) {
  close_kept();
  const char* path = bramlo_cue_get_filename();
  if (path != nullptr && *path != '\0') remove(path);
}

void bramlo_cue_reset_for_tests(void) {
  close_kept();
  cue = cue_t();
}

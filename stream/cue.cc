#include "stream/cue.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "app/util.h"
#include "stream/metadata.h"

namespace {

int cue_lineno = 0;
bool has_override = false;
std::string override_path;
char default_path[1024];

// The file stays open between rewrites, which are made in place: a rewrite
// costs one write, where opening, truncating and closing the file made the
// file system free and allocate its blocks and start writing them out every
// time.  It is reopened (with the same checks as at the first open) when the
// path changes or no longer names the open file, so that a file removed or
// replaced while streaming is written anew.
struct kept_file_t {
  FILE* file = nullptr;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
kept_file_t kept;

void close_kept() {
  bramlo_util_fclose(kept.file);
  kept.file = nullptr;
  kept.path.clear();
}

// The descriptor to rewrite path through, -1 when it cannot be opened.  size
// receives the file's present length.
int cue_descriptor(const char* path, off_t* size) {
  struct stat st;
  if (kept.file != nullptr && kept.path == path && ::lstat(path, &st) == 0 &&
      st.st_dev == kept.dev && st.st_ino == kept.ino) {
    *size = st.st_size;
    return fileno(kept.file);
  }
  close_kept();
  // Not following a symbolic link, never blocking on a FIFO, regular files
  // only; the file is opened truncated.
  FILE* file = bramlo_util_fopen_for_writing(path);
  if (file == nullptr) return -1;
  if (::fstat(fileno(file), &st) != 0) {
    bramlo_util_fclose(file);
    return -1;
  }
  kept.file = file;
  kept.path = path;
  kept.dev = st.st_dev;
  kept.ino = st.st_ino;
  *size = 0;
  return fileno(file);
}

// Writes text over the start of the file and cuts off what is left of a
// longer earlier text.
bool rewrite(int fd, const char* text, size_t length, off_t size) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, text + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return size <= static_cast<off_t>(length) || ::ftruncate(fd, static_cast<off_t>(length)) == 0;
}

}  // namespace

void bramlo_cue_set_lineno(int lineno) { cue_lineno = lineno; }

void bramlo_cue_set_filename(const char* name) {
  has_override = name != nullptr;
  override_path = name != nullptr ? name : "";
}

const char* bramlo_cue_get_filename(void) {
  if (has_override) return override_path.c_str();
  // A path that does not fit is refused, never cut and written elsewhere.
  if (bramlo_util_base_path(default_path, sizeof default_path, bramlo_config.base_directory,
                            "bramlo.cue") != 0) {
    return nullptr;
  }
  return default_path;
}

void bramlo_cue_update(bramlo_input_t* input) {
  if (input == nullptr) return;
  const char* path = bramlo_cue_get_filename();
  off_t size = 0;
  const int fd = path != nullptr ? cue_descriptor(path, &size) : -1;
  if (fd < 0) {
    bramlo_log("Could not open cuefile [%s] for writing, cuefile not updated!",
               bramlo_util_nullcheck(path));
    return;
  }
  char artist[1024] = "";
  char title[1024] = "";
  bramlo_metadata_get(artist, sizeof artist, title, sizeof title);
  char play_time[32];
  bramlo_util_file_time(input->bitrate, input->filesize, play_time);
  const auto format = [&](char* buffer, size_t capacity) {
    return snprintf(
        buffer, capacity, "%s\n%u\n%d\n%s\n%f\n%d\n%s\n%s\n", bramlo_util_nullcheck(input->path),
        input->filesize, input->bitrate, play_time,
        bramlo_util_percent(static_cast<int>(input->bytes_read), static_cast<int>(input->filesize)),
        cue_lineno, artist, title);
  };
  char text[4096];
  const int length = format(text, sizeof text);
  if (length < 0) return;
  std::vector<char> long_text;
  const char* out = text;
  if (static_cast<size_t>(length) >= sizeof text) {
    long_text.resize(static_cast<size_t>(length) + 1);
    format(long_text.data(), long_text.size());
    out = long_text.data();
  }
  // A failed write is not logged, as a failed close never was; the file is
  // opened afresh at the next update.
  if (!rewrite(fd, out, static_cast<size_t>(length), size)) close_kept();
}

void bramlo_cue_shutdown(void) {
  close_kept();
  const char* path = bramlo_cue_get_filename();
  if (path != nullptr && *path != '\0') remove(path);
}

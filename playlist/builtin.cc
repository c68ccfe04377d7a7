// The builtin playlist handler: the lines of a playlist file, in order or shuffled.
#include "playlist/builtin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "app/util.h"
#include "playlist/builtin_internal.h"

namespace {

struct builtin_t {
  bramlo_playlist_t* playlist;
  FILE* stream;        // the playlist file, or the shuffled copy
  time_t mtime;        // the file's modification time when it was last opened
  int lineno;          // entries served since the last rewind
  int empty_reads;     // empty reads in a row
  uint32_t rand_next;  // the generator's state
};

builtin_t handler;

constexpr int kPathSize = 1024;

// Drops the newline that ends a line read, and a carriage return before it, so
// that playlists written with CRLF line ends name the files they list.
void strip_line_end(char* line) {
  size_t n = strlen(line);
  if (n == 0 || line[n - 1] != '\n') return;
  line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
}

void rewind_list() {
  bramlo_log_debug("Reached end of playlist, rewinding");
  handler.lineno = 0;
  rewind(handler.stream);
}

void close_stream() {
  if (handler.stream != nullptr) fclose(handler.stream);
  handler.stream = nullptr;
}

// The handler's waits (the open of a FIFO until its writer comes, the read of
// its next line) may last for hours: a signal that cuts one short has its
// work done at once (SIGINT and SIGTERM end the program there, SIGHUP reopens
// the log), and the wait goes on.  No track plays meanwhile, so a skip is used
// up there.
constexpr bramlo_util_interrupted_t kWaitInterrupted = bramlo_signals_check_idle;

bool reading_regular_file() {
  struct stat st;
  return fstat(fileno(handler.stream), &st) == 0 && S_ISREG(st.st_mode);
}

// The end of a playlist that is not a regular file (a FIFO, whose writer has
// closed it): it cannot be rewound, and what comes next comes from the next
// writer, so the file is opened anew, which waits for that writer.  The new
// stream is open before the old one is closed, so that a writer who came and
// went meanwhile leaves its lines in the FIFO.  Counts from 0 again, as a
// rewind does.  false, with the error text set and no stream open, when the
// open fails.
bool reopen_for_next_writer(bramlo_playlist_t* playlist) {
  bramlo_log_debug("Reopening playlist file");
  FILE* old = handler.stream;
  handler.stream = nullptr;
  const bool opened = bramlo_playlist_builtin_open(playlist) != 0;
  fclose(old);
  if (opened) handler.lineno = 0;
  return opened;
}

// Creates the copy for the shuffled list: exclusively and without following a
// symbolic link, so that nothing planted at the predictable name in a shared
// directory is truncated or read.
FILE* create_copy(const char* path) {
  int fd;
  // Retried without a stop test: an exclusive create makes a new regular file, so it never waits.
  do {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w+");
  if (stream == nullptr) {
    close(fd);
    unlink(path);
  }
  return stream;
}

}  // namespace

void bramlo_playlist_builtin_seed(unsigned int seed) { handler.rand_next = seed; }

int bramlo_playlist_builtin_rand(void) {
  handler.rand_next = handler.rand_next * 1103515245u + 12345u;
  return static_cast<int>((handler.rand_next / 65536u) % 32768u);
}

int bramlo_playlist_builtin_initialize(bramlo_playlist_t* playlist) {
  bramlo_log_debug("Initializing builting playlist handler...");
  playlist->get_next = bramlo_playlist_builtin_get_next;
  playlist->get_metadata = nullptr;
  playlist->get_lineno = bramlo_playlist_builtin_get_lineno;
  playlist->shutdown = bramlo_playlist_builtin_shutdown;
  handler.playlist = playlist;
  handler.empty_reads = 0;
  close_stream();
  if (!bramlo_playlist_builtin_open(playlist)) {
    bramlo_log("Could not find a valid playlist file.");
    bramlo_setup_shutdown();
  }
  if (playlist->randomize) {
    bramlo_log_debug("Randomizing playlist...");
    bramlo_playlist_builtin_randomize();
  }
  handler.lineno = 0;
  return 1;
}

int bramlo_playlist_builtin_open(bramlo_playlist_t* playlist) {
  if (playlist->file == nullptr || *playlist->file == '\0') {
    bramlo_log_error("Playlist file is not set!");
    return 0;
  }
  handler.stream = bramlo_util_fopen_waiting(playlist->file, kWaitInterrupted);
  if (handler.stream == nullptr) {
    bramlo_log_error("Could not open playlist file: %s", playlist->file);
    return 0;
  }
  struct stat st;
  if (stat(playlist->file, &st) == 0) handler.mtime = st.st_mtime;
  return 1;
}

int bramlo_playlist_builtin_reopen(bramlo_playlist_t* playlist) {
  bramlo_log_debug("Reopening playlist file");
  close_stream();
  if (!bramlo_playlist_builtin_open(playlist)) return 0;
  if (bramlo_playlist_builtin_skip_lines(handler.lineno, handler.stream)) return 1;
  if (feof(handler.stream)) {  // the file is shorter now
    rewind_list();
    return 1;
  }
  bramlo_log_error("Error seeking in playlist file");
  close_stream();
  return 0;
}

int bramlo_playlist_builtin_skip_lines(int n, FILE* stream) {
  char buffer[kPathSize];
  while (n > 0) {
    if (fgets(buffer, sizeof buffer, stream) == nullptr) return 0;
    if (strchr(buffer, '\n') != nullptr) --n;
  }
  return feof(stream) ? 0 : 1;
}

char* bramlo_playlist_builtin_get_next(void) {
  bramlo_playlist_t* playlist = handler.playlist;
  if (playlist == nullptr) return nullptr;
  // One empty read is passed over (the end of the file before the rewind, or
  // a single blank line); a second one in a row ends the list.
  for (;;) {
    if (handler.stream == nullptr) {
      if (!bramlo_playlist_builtin_reopen(playlist)) return nullptr;
    } else if (!playlist->randomize) {
      // Only a regular file is reopened when it has changed.  Every write to
      // a FIFO raises its modification time, and a reopen would skip lines
      // that were never served: what comes through a FIFO (or any other file
      // that is not regular) is read on as it comes.
      struct stat st;
      if (stat(playlist->file, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime > handler.mtime &&
          !bramlo_playlist_builtin_reopen(playlist)) {
        return nullptr;
      }
    }
    if (feof(handler.stream)) {
      if (reading_regular_file()) {
        rewind_list();
      } else if (!reopen_for_next_writer(playlist)) {
        return nullptr;
      }
    }
    char* line = bramlo_util_read_line_waiting(handler.stream, kWaitInterrupted);
    if (line == nullptr) return nullptr;
    strip_line_end(line);
    if (*line != '\0') {
      handler.empty_reads = 0;
      ++handler.lineno;
      bramlo_log_debug("Builtin playlist handler serving: %s", line);
      return line;
    }
    bramlo_util_free(line);
    if (handler.empty_reads++ != 0) {
      handler.empty_reads = 0;
      bramlo_log_error("Unreadable or empty playlist");
      return nullptr;
    }
  }
}

int bramlo_playlist_builtin_get_lineno(void) { return handler.lineno; }

int bramlo_playlist_builtin_shutdown(void) {
  if (handler.stream == nullptr) return 0;
  const int result = fclose(handler.stream);
  handler.stream = nullptr;
  return result;
}

void bramlo_playlist_builtin_randomize(void) {
  const char* base = bramlo_config.base_directory;
  if (base == nullptr) {
    bramlo_log_error("Base directory is invalid");
    return;
  }
  char name[64];
  char path[kPathSize];
  // A path that does not fit is refused (with the same error text), never cut.
  if (bramlo_util_get_random_filename(name, "playlist") == nullptr ||
      bramlo_util_base_path(path, sizeof path, base, name) != 0) {
    return;
  }
  FILE* copy = create_copy(path);
  if (copy == nullptr) {
    bramlo_log("Error writing randomized playlist file: %s", path);
    return;
  }
  // The open stream keeps the data; no other process can reach the copy.
  unlink(path);
  bramlo_playlist_builtin_shuffle(handler.stream, copy);
  close_stream();
  handler.stream = copy;
  rewind(handler.stream);
}

void bramlo_playlist_builtin_shuffle(FILE* input, FILE* output) {
  bramlo_playlist_builtin_seed(static_cast<unsigned int>(bramlo_util_getpid()));
  std::vector<std::string> entries;
  for (;;) {
    char* line = bramlo_util_read_line_waiting(input, kWaitInterrupted);
    if (line == nullptr) break;
    const bool at_end = *line == '\0';
    if (!at_end) {
      strip_line_end(line);
      entries.emplace_back(line);
    }
    bramlo_util_free(line);
    if (at_end) break;
  }
  const int64_t count = static_cast<int64_t>(entries.size());
  for (int64_t i = count; i >= 2; --i) {
    // The whole count scales every draw (not i), without 32-bit overflow.
    const int64_t j = count * bramlo_playlist_builtin_rand() / 32768;
    std::swap(entries[j], entries[i - 1]);
  }
  for (int64_t i = count - 1; i >= 0; --i) fprintf(output, "%s\n", entries[i].c_str());
}

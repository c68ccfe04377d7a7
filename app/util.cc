// Small string, file and time utilities shared by the application and the stream engine.
#include "app/util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/lifecycle.h"
#include "app/log.h"
#include "support/text.h"

namespace {

int saved_argc = 0;
char** saved_argv = nullptr;

constexpr char kNull[] = "(null)";

// A wait that a signal interrupted (the handlers are installed without
// SA_RESTART) is resumed, unless SIGINT or SIGTERM waits for the safe point:
// then the call fails, so that the main thread reaches it.  The caller's safe
// point, when it gives one, runs first.
bool resume_after(int error, bramlo_util_interrupted_t interrupted) {
  if (error != EINTR) return false;
  if (interrupted != nullptr) interrupted();
  return bramlo_signals_stop_pending() == 0;
}

// Opens one of the program's own files without following a symbolic link and
// without blocking, and accepts it only when it is a regular file; the caller's
// truncation comes after that check, so a planted FIFO or device is never
// touched.
FILE* open_regular(const char* path, bool append) {
  if (path == nullptr) return nullptr;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (append) flags |= O_APPEND;
  int fd;
  // Retried without a stop test: with O_NONBLOCK the open never waits.
  do {
    fd = ::open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error == 0 && !append && ::ftruncate(fd, 0) != 0) error = errno;
  FILE* stream = nullptr;
  if (error == 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    stream = ::fdopen(fd, append ? "a" : "w");
    if (stream == nullptr) error = errno;
  }
  if (stream == nullptr) {
    ::close(fd);
    errno = error;
  }
  return stream;
}

}  // namespace

void bramlo_util_set_args(int argc, char** argv) {
  saved_argc = argc;
  saved_argv = argv;
}

int bramlo_util_get_argc(void) { return saved_argc; }

char** bramlo_util_get_argv(void) { return saved_argv; }

void bramlo_util_out_of_memory(void) {
  // No formatting and no buffer: this must work with the heap exhausted.
  std::fputs("Out of memory\n", stderr);
  bramlo_setup_shutdown();
}

char* bramlo_util_strdup(const char* text) {
  char* copy = strdup(text == nullptr ? kNull : text);
  // Nothing that takes a copy tests for a missing one.
  if (copy == nullptr) bramlo_util_out_of_memory();
  return copy;
}

void bramlo_util_free(void* block) { std::free(block); }

const char* bramlo_util_nullcheck(const char* text) { return text == nullptr ? kNull : text; }

std::string bramlo_util_shown(const char* text) {
  std::string shown = bramlo_util_nullcheck(text);
  text_blank_line_breaks(shown.data(), shown.size());
  return shown;
}

FILE* bramlo_util_fopen_for_reading(const char* path) {
  return bramlo_util_fopen_waiting(path, nullptr);
}

FILE* bramlo_util_fopen_waiting(const char* path, bramlo_util_interrupted_t interrupted) {
  if (path == nullptr || *path == '\0') return nullptr;
  FILE* stream;
  do {
    stream = std::fopen(path, "r");  // blocks on a FIFO until a writer opens it
  } while (stream == nullptr && resume_after(errno, interrupted));
  return stream;
}

FILE* bramlo_util_fopen_for_writing(const char* path) { return open_regular(path, false); }

FILE* bramlo_util_fopen_for_appending(const char* path) { return open_regular(path, true); }

void bramlo_util_fclose(FILE* stream) {
  if (stream != nullptr) std::fclose(stream);
}

int bramlo_util_file_readable(const char* path) {
  FILE* stream = bramlo_util_fopen_for_reading(path);
  if (stream == nullptr) return 0;
  std::fclose(stream);
  return 1;
}

char* bramlo_util_read_line(FILE* stream) { return bramlo_util_read_line_waiting(stream, nullptr); }

char* bramlo_util_read_line_waiting(FILE* stream, bramlo_util_interrupted_t interrupted) {
  if (stream == nullptr) return nullptr;
  // Byte by byte rather than with fgets, which drops what it had read of a
  // line when a read under it fails.
  char buffer[1024];
  size_t n = 0;
  while (n < sizeof buffer - 1) {
    const int c = std::getc(stream);
    if (c == EOF) {
      if (std::feof(stream)) break;
      if (resume_after(errno, interrupted)) {
        std::clearerr(stream);
        continue;
      }
      char message[1024];
      bramlo_log_error("Got error while reading file, error: [%s]",
                       bramlo_util_strerror(errno, message, sizeof message));
      return nullptr;
    }
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return bramlo_util_strdup(buffer);
}

char* bramlo_util_get_random_filename(char* buffer, const char* kind) {
  if (buffer == nullptr || kind == nullptr) {
    bramlo_log("WARNING: bramlo_util_get_random_filename() called with NULL pointers.");
    return nullptr;
  }
  std::sprintf(buffer, "bramlo.%s.%d", kind, bramlo_util_getpid());
  return buffer;
}

int bramlo_util_base_path(char* buffer, size_t size, const char* directory, const char* name) {
  if (directory != nullptr && buffer != nullptr && name != nullptr) {
    int length = std::snprintf(buffer, size, "%s/%s", directory, name);
    if (length >= 0 && static_cast<size_t>(length) < size) return 0;
  }
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  bramlo_log_error("Base directory is invalid");
  return -1;
}

int bramlo_util_getpid(void) { return static_cast<int>(::getpid()); }

double bramlo_util_percent(int part, int whole) {
  if (whole == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

char* bramlo_util_file_time(int bitrate, unsigned int size, char* buffer) {
  if (buffer == nullptr) return nullptr;
  if (bitrate == 0) {
    std::strcpy(buffer, "0:0:0:0");
    return buffer;
  }
  uint32_t bytes_per_second = static_cast<uint32_t>(bitrate) * 1000u / 8u;
  if (bytes_per_second == 0) bytes_per_second = 1;  // a negative or tiny bitrate
  uint32_t seconds = static_cast<uint32_t>(size) / bytes_per_second;
  unsigned long days = seconds / 86400;
  seconds %= 86400;
  unsigned long hours = seconds / 3600;
  seconds %= 3600;
  unsigned long minutes = seconds / 60;
  unsigned long rest = seconds % 60;
  std::snprintf(buffer, 16, "%lu:%lu:%lu:%lu", days, hours, minutes, rest);
  return buffer;
}

char* bramlo_util_strerror(int error, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(error, buffer, size);
  if (text != buffer) {
    std::strncpy(buffer, text, size - 1);
    buffer[size - 1] = '\0';
  }
  return buffer;
}

int bramlo_util_open_for_reading(const char* path) {
  if (path == nullptr) return -1;
  return ::open(path, O_RDONLY);
}

int bramlo_util_valid_fd(int fd) { return fd >= 0 ? 1 : 0; }

int bramlo_util_remove(const char* path) {
  if (path == nullptr) return -1;
  return std::remove(path);
}

int bramlo_util_verify_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    bramlo_log_error("ERROR: Could not stat file");
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    bramlo_log_error("ERROR: Is directory!");
    return -2;
  }
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? 1 : 0;
}

int bramlo_util_directory_exists(const char* path) {
  if (path == nullptr) {
    bramlo_log("bramlo_util_directory_exists() called with NULL");
    return 0;
  }
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int bramlo_util_directory_create(const char* path) {
  if (path == nullptr) return -1;
  return ::mkdir(path, 0755);
}

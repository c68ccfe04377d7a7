// The log file, its echo on standard output, and the per-thread error text.
#include "app/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "app/config.h"
#include "app/util.h"

namespace {

// Guards config.log_file and the writes to both destinations.
std::mutex log_lock;

thread_local char error_text[BRAMLO_LOG_MESSAGE_SIZE];

constexpr size_t kMaxBaseDirectory = 1016;
constexpr size_t kPathSize = 1024;

// A line: the line format's own text around a message of at most 8191 bytes.
// The formats in use add "DEBUG: " and the newline; the room is for those.
constexpr size_t kLineRoom = 64;
constexpr size_t kLineSize = BRAMLO_LOG_MESSAGE_SIZE + kLineRoom;

// Writes one line, built in a buffer on the stack: nothing here allocates, so
// a line is written also once memory has run out (the "Out of memory" path
// included).  text holds at most 8191 bytes.  Only a line format longer than
// the room makes a line that does not fit; it is cut, and ends with a newline
// all the same.
void write_line(const char* line_format, const char* text) {
  char line[kLineSize];
  const int formatted = std::snprintf(line, sizeof line, line_format, text);
  if (formatted < 0) return;
  size_t length = static_cast<size_t>(formatted);
  if (length >= sizeof line) {
    length = sizeof line - 1;
    line[length - 1] = '\n';
  }

  std::lock_guard<std::mutex> guard(log_lock);
  if (bramlo_config.log_file != nullptr) {
    std::fwrite(line, 1, length, bramlo_config.log_file);
    std::fflush(bramlo_config.log_file);
  }
  if (bramlo_config.background == 0) std::fwrite(line, 1, length, stdout);
}

void write_message(const char* line_format, const char* format, va_list values) {
  char message[BRAMLO_LOG_MESSAGE_SIZE];
  std::vsnprintf(message, sizeof message, format, values);
  write_line(line_format, message);
}

// Opens the log file; the caller holds log_lock.  Returns the new handle or
// NULL with the error text set.
FILE* open_locked() {
  const char* base = bramlo_config.base_directory;
  char path[kPathSize];
  if (base == nullptr || std::strlen(base) > kMaxBaseDirectory ||
      bramlo_util_base_path(path, sizeof path, base, "bramlo.log") != 0) {
    bramlo_log_error("Base directory is invalid");
    return nullptr;
  }
  FILE* file = bramlo_util_fopen_for_appending(path);
  if (file == nullptr) {
    char message[kPathSize];
    bramlo_log_error("Error while opening %s, error: %s", path,
                     bramlo_util_strerror(errno, message, sizeof message));
  }
  return file;
}

void close_locked() {
  if (bramlo_config.log_file != nullptr) std::fclose(bramlo_config.log_file);
  bramlo_config.log_file = nullptr;
}

}  // namespace

void bramlo_log(const char* format, ...) {
  va_list values;
  va_start(values, format);
  write_message("%s\n", format, values);
  va_end(values);
}

void bramlo_log_debug(const char* format, ...) {
  if (bramlo_config.verbose == 0) return;
  va_list values;
  va_start(values, format);
  write_message("DEBUG: %s\n", format, values);
  va_end(values);
}

void bramlo_log_error(const char* format, ...) {
  // Formatted aside first: the current text may be one of the values.
  char text[BRAMLO_LOG_MESSAGE_SIZE];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  std::memcpy(error_text, text, sizeof text);
}

const char* bramlo_log_get_error(void) { return error_text; }

void bramlo_log_string(const char* line_format, const char* text) {
  text = bramlo_util_nullcheck(text);
  // A longer text is cut as a formatted message is.
  char message[BRAMLO_LOG_MESSAGE_SIZE];
  if (strnlen(text, sizeof message) == sizeof message) {
    std::memcpy(message, text, sizeof message - 1);
    message[sizeof message - 1] = '\0';
    text = message;
  }
  write_line(line_format, text);
}

int bramlo_log_open_logfile(void) {
  std::lock_guard<std::mutex> guard(log_lock);
  FILE* file = open_locked();
  if (file == nullptr) return 0;
  // In background mode the redirection opened a handle already; it is closed
  // here so that every line goes to the new one and no descriptor is left over.
  FILE* previous = std::exchange(bramlo_config.log_file, file);
  if (previous != nullptr) std::fclose(previous);
  return 1;
}

int bramlo_log_close_logfile(void) {
  std::lock_guard<std::mutex> guard(log_lock);
  close_locked();
  return 1;
}

int bramlo_log_reopen_logfile(void) {
  // One critical section: no line is written between the close and the open.
  std::lock_guard<std::mutex> guard(log_lock);
  close_locked();
  bramlo_config.log_file = open_locked();
  return bramlo_config.log_file != nullptr ? 1 : 0;
}

void bramlo_log_initialize(void) {
  if (bramlo_log_open_logfile() == 0) bramlo_log("%s", bramlo_log_get_error());
  bramlo_log("Logfile opened");
}

void bramlo_log_shutdown(void) {
  if (bramlo_log_close_logfile() == 0) bramlo_log("%s", bramlo_log_get_error());
}

void bramlo_log_daemonize(void) {
  std::fflush(stdout);
  std::fflush(stderr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      // Retried without a stop test: dup2 waits only for the close of the descriptor it replaces.
      while (::dup2(null_fd, fd) < 0 && errno == EINTR) {
      }
    }
    if (null_fd > 2) ::close(null_fd);
  }
  bramlo_log_reopen_logfile();
}

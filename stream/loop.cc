// The main loop over the playlist, and the opening and recognition of each input.
#include "stream/loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/lifecycle.h"
#include "app/log.h"
#include "app/util.h"
#include "playlist/playlist.h"
#include "stream/cue.h"
#include "stream/metadata.h"
#include "stream/mp3.h"
#include "stream/send.h"
#include "stream/vorbis.h"

namespace {

constexpr int kHeaderBytes = 4096;

// The loop's state: the end-of-track request, which any thread may set, and
// whether a skip gave up the entry being opened (main thread).
struct loop_t {
  std::atomic<int> finish_requested{0};
  bool given_up = false;
};
loop_t loop;

bool any_pass_through_only(const bramlo_config_t* config) {
  for (const bramlo_stream_t* s = config->streams; s != nullptr; s = s->next) {
    if (!s->reencode) return true;
  }
  return false;
}

// What the open and the header read below give when a skip gave the entry up.
constexpr int kGivenUp = -2;

// The read-only open: the descriptor, -1 on failure (errno says why) or
// kGivenUp.
int open_input(const char* path) {
  for (;;) {
    const int fd = ::open(path, O_RDONLY);
    if (fd >= 0 || errno != EINTR) return fd;
    if (bramlo_stream_open_interrupted()) return kGivenUp;
  }
}

// One read: the count, -1 on failure (errno says why) or kGivenUp.
ssize_t read_header(int fd, unsigned char* buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, length);
    if (n >= 0 || errno != EINTR) return n;
    if (bramlo_stream_open_interrupted()) return kGivenUp;
  }
}

}  // namespace

// The readers' counterpart of read_header's rule: they leave the safe point to
// their callers (the opener, the send loop) and only give up for a stop.
int bramlo_stream_resume_read(int error) {
  return error == EINTR && bramlo_lifecycle_stopping() == 0 ? 1 : 0;
}

int bramlo_stream_open_interrupted(void) {
  bramlo_signals_check();
  if (bramlo_stream_take_finish() != 0) loop.given_up = true;
  return loop.given_up ? 1 : 0;
}

int bramlo_stream_reads_refused(void) {
  return loop.given_up || bramlo_lifecycle_stopping() != 0 ? 1 : 0;
}

void bramlo_stream_next(void) { loop.finish_requested.store(1); }
int bramlo_stream_finish_requested(void) { return loop.finish_requested.load(); }
int bramlo_stream_take_finish(void) { return loop.finish_requested.exchange(0); }
void bramlo_stream_loop_reset_for_tests(void) {
  loop.finish_requested.store(0);
  loop.given_up = false;
}

int bramlo_stream_close_fd(int fd) {
  if (fd != 0) return ::close(fd);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  // dup2 closes the old descriptor 0 and puts "/dev/null" in its place at once.
  const int result = ::dup2(null_fd, 0) < 0 ? -1 : 0;
  ::close(null_fd);
  return result;
}

int bramlo_stream_open_source(bramlo_input_t* input) {
  char text[4096];
  input->filesize = 0;
  input->bytes_read = 0;
  input->channels = 2;
  loop.given_up = false;

  int fd = 0;
  if (std::strcmp(input->path, "-") == 0) {
    bramlo_log_debug("Reading audio from stdin");
  } else {
    fd = open_input(input->path);
    if (fd == kGivenUp) return BRAMLO_STREAM_SKIPPED;
    if (fd < 0) {
      bramlo_log_error("Error opening: %s", bramlo_util_strerror(errno, text, sizeof text));
      return -1;
    }
  }
  input->fd = fd;

  // A file of 2 GiB or more reads as a failed seek: its size stays unknown,
  // and the position goes back to the start all the same.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end >= 0) {
    if (end <= INT32_MAX) input->filesize = static_cast<uint32_t>(end);
    ::lseek(fd, 0, SEEK_SET);
  }

  unsigned char header[kHeaderBytes];
  ssize_t count = read_header(fd, header, sizeof header);
  if (count == kGivenUp) {
    bramlo_stream_close_fd(fd);
    return BRAMLO_STREAM_SKIPPED;
  }
  if (count <= 0) {
    // An empty input leaves no error number; say so rather than "Success".
    bramlo_log_error("Error reading header: %s",
                     count == 0 ? "End of file" : bramlo_util_strerror(errno, text, sizeof text));
    bramlo_stream_close_fd(fd);
    return -1;
  }

  int result = bramlo_mp3_open(input, header, static_cast<int>(count));
  if (loop.given_up) {
    // A skip cut a wait of the reader short (an ID3v2 tag on a stalled input).
    if (result == 0) {
      input->close(input);
    } else {
      bramlo_stream_close_fd(fd);
    }
    return BRAMLO_STREAM_SKIPPED;
  }
  if (result == 0) return 0;
  if (result < 0) {
    bramlo_stream_close_fd(fd);
    return -1;
  }
  result = bramlo_vorbis_open(input, header, static_cast<int>(count));
  if (result == 0) return 0;
  // The Vorbis reader closes the descriptor itself once it has wrapped it and
  // then marks it -1; otherwise it is still ours to close.
  if (input->fd >= 0) bramlo_stream_close_fd(input->fd);
  input->fd = -1;
  if (result == 1) bramlo_log_error("Unknown input format");
  return -1;
}

void bramlo_stream_loop(bramlo_config_t* config) {
  bramlo_input_t input = {};
  int errors = 0;
  for (;;) {
    bramlo_signals_check_idle();
    input.path = bramlo_playlist_get_next();
    if (input.path == nullptr || input.path[0] == '\0') {
      bramlo_util_free(input.path);
      input.path = nullptr;
      bramlo_signals_check();  // a read that SIGINT or SIGTERM cut short ends here
      bramlo_log("Playlist file name is empty, shutting down.");
      bramlo_setup_shutdown();
    }
    bramlo_cue_set_lineno(bramlo_playlist_get_lineno());
    bramlo_metadata_set(nullptr, nullptr);
    bramlo_metadata_set_filename(input.path);

    if (errors > kBramloMaxConsecutiveErrors) {
      bramlo_log("Exiting after %d consecutive errors.", kBramloMaxConsecutiveErrors);
      bramlo_util_free(input.path);
      input.path = nullptr;
      bramlo_setup_shutdown();
    }

    const int opened = bramlo_stream_open_source(&input);
    if (opened == BRAMLO_STREAM_SKIPPED) {
      // Given up for a skip: nothing to report, and the count of consecutive
      // errors stays as it was.
    } else if (opened < 0) {
      bramlo_signals_check_stop();
      bramlo_log("Error opening %s: %s", input.path, bramlo_log_get_error());
      errors++;
    } else if (input.read == nullptr && any_pass_through_only(config)) {
      bramlo_log("Cannot play %s without reencoding", input.path);
      input.close(&input);
      errors++;
    } else {
      const int result = bramlo_stream_send_file(config, &input);
      input.close(&input);
      if (result < 0) {
        bramlo_signals_check_stop();
        bramlo_log("Encountered error while transfering %s: %s", input.path,
                   bramlo_log_get_error());
        errors++;
      } else {
        errors = 0;
      }
    }
    bramlo_util_free(input.path);
    input.path = nullptr;
  }
}

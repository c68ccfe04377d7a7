#include "stream/update.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/log.h"
#include "app/setup.h"
#include "app/util.h"
#include "client/skrel.h"
#include "platform/beginthread.h"
#include "playlist/playlist.h"
#include "stream/metadata.h"

namespace {

constexpr int kDelayMicroseconds = 500000;
constexpr size_t kSongSize = 1024;

std::atomic<int> running{0};

struct metadata_lock_guard {
  metadata_lock_guard() { bramlo_metadata_lock(); }
  ~metadata_lock_guard() { bramlo_metadata_unlock(); }
  metadata_lock_guard(const metadata_lock_guard&) = delete;
  metadata_lock_guard& operator=(const metadata_lock_guard&) = delete;
};

struct metadata_deleter {
  void operator()(skrel_metadata_t* m) const { skrel_metadata_free(m); }
};
struct handle_deleter {
  void operator()(skrel_t* h) const { skrel_free(h); }
};
using handle_ptr = std::unique_ptr<skrel_t, handle_deleter>;

// One stream's update: a handle of the thread's own that carries the settings
// a metadata request reads, so that the stream list and its handles may be
// released while the request is under way.
struct target_t {
  std::string mount;  // the stream's own, for the messages
  handle_ptr handle;  // NULL when the stream has none or memory is short
};

handle_ptr copy_handle(const skrel_t* from) {
  if (from == nullptr) return nullptr;
  handle_ptr h(skrel_new());
  if (!h) return nullptr;
  skrel_set_host(h.get(), skrel_get_host(from));
  skrel_set_port(h.get(), skrel_get_port(from));
  skrel_set_protocol(h.get(), skrel_get_protocol(from));
  skrel_set_mount(h.get(), skrel_get_mount(from));
  skrel_set_password(h.get(), skrel_get_password(from));
  skrel_set_user(h.get(), skrel_get_user(from));
  skrel_set_agent(h.get(), skrel_get_agent(from));
  return h;
}

void sleep_microseconds(long microseconds) {
  timespec wait{microseconds / 1000000, (microseconds % 1000000) * 1000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// Fills song and targets from the shared state; false when the program has
// begun to shut down (the configuration may already be gone).  Everything is
// taken under the lock, handles included: the shut-down routine takes it
// before it releases the stream list and shuts the client library down.
bool collect(std::string* song, std::vector<target_t>* targets) {
  metadata_lock_guard guard;
  if (bramlo_setup_shutting_down()) return false;
  char* playlist_text = bramlo_playlist_get_metadata();
  if (playlist_text != nullptr) {
    *song = playlist_text;
    bramlo_util_free(playlist_text);
  } else {
    char buffer[kSongSize];
    bramlo_metadata_song_locked(buffer, sizeof buffer);
    *song = buffer;
  }
  for (const bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next) {
    targets->push_back({bramlo_util_nullcheck(s->mount), copy_handle(s->handle)});
  }
  return true;
}

void run_update(long delay) {
  if (delay != 0) sleep_microseconds(delay);
  std::string song;
  std::vector<target_t> targets;
  if (!collect(&song, &targets)) return;

  std::unique_ptr<skrel_metadata_t, metadata_deleter> metadata(skrel_metadata_new());
  if (!metadata) {
    bramlo_log_error("Error allocating metadata structure");
    return;
  }
  if (skrel_metadata_add(metadata.get(), "song", song.c_str()) != 0) {
    bramlo_log_error("Error adding info to metadata structure");
    return;
  }
  for (const target_t& t : targets) {
    if (t.handle && skrel_set_metadata(t.handle.get(), metadata.get()) == 0) {
      bramlo_log_debug("Updated metadata on %s to: %s", t.mount.c_str(), song.c_str());
    } else {
      bramlo_log_error("Updating metadata on %s failed.", t.mount.c_str());
    }
  }
}

}  // namespace

void bramlo_metadata_thread(void* delay) {
  try {
    run_update(static_cast<long>(reinterpret_cast<intptr_t>(delay)));
  } catch (const std::bad_alloc&) {
    bramlo_log_error("Error allocating metadata structure");
  }
  running.fetch_sub(1);
}

void bramlo_metadata_update(int delay) {
  if (running.fetch_add(1) >= kBramloMaxUpdateThreads) {
    running.fetch_sub(1);
    bramlo_log_debug("Too many metadata updates running, skipping this one");
    return;
  }
  intptr_t microseconds = 0;
  if (delay != 0) {
    bramlo_log_debug("Delaying metadata update...");
    microseconds = kDelayMicroseconds;
  }
  // The thread starts with every signal blocked, so that the signals the
  // program handles interrupt the main thread's blocking calls, not its own.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int started = _beginthread(bramlo_metadata_thread, kBramloUpdateStackSize,
                             reinterpret_cast<void*>(microseconds));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started < 0) running.fetch_sub(1);
}

int bramlo_metadata_update_running(void) { return running.load(); }

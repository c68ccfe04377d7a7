#include "stream/update.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <optional>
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

// What one stream's update needs, copied while the metadata lock is held so
// that the stream list may be released while the update is under way.
struct target_t {
  bool has_handle;
  std::string mount;  // the stream's own mount, for the messages
  std::string host;
  unsigned short port;
  unsigned int protocol;
  std::string handle_mount;
  std::optional<std::string> password;  // unset stays unset: no authorisation line
  std::optional<std::string> user;
  std::string agent;
};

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

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

void sleep_microseconds(long microseconds) {
  timespec wait{microseconds / 1000000, (microseconds % 1000000) * 1000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// Fills song and targets from the shared state; false when the program has
// begun to shut down (the configuration may already be gone).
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
    target_t t{s->handle != nullptr,
               text_or_empty(bramlo_util_nullcheck(s->mount)),
               {},
               0,
               0,
               {},
               {},
               {},
               {}};
    if (t.has_handle) {
      t.host = text_or_empty(skrel_get_host(s->handle));
      t.port = skrel_get_port(s->handle);
      t.protocol = skrel_get_protocol(s->handle);
      t.handle_mount = text_or_empty(skrel_get_mount(s->handle));
      t.password = optional_text(skrel_get_password(s->handle));
      t.user = optional_text(skrel_get_user(s->handle));
      t.agent = text_or_empty(skrel_get_agent(s->handle));
    }
    targets->push_back(std::move(t));
  }
  return true;
}

// A handle of our own carrying the settings that a metadata request reads.
skrel_t* make_handle(const target_t& t) {
  std::unique_ptr<skrel_t, handle_deleter> h(skrel_new());
  if (!h) return nullptr;
  skrel_set_host(h.get(), t.host.c_str());
  skrel_set_port(h.get(), t.port);
  skrel_set_protocol(h.get(), t.protocol);
  skrel_set_mount(h.get(), t.handle_mount.c_str());
  if (t.password) skrel_set_password(h.get(), t.password->c_str());
  if (t.user) skrel_set_user(h.get(), t.user->c_str());
  skrel_set_agent(h.get(), t.agent.c_str());
  return h.release();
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
    std::unique_ptr<skrel_t, handle_deleter> handle(t.has_handle ? make_handle(t) : nullptr);
    if (handle && skrel_set_metadata(handle.get(), metadata.get()) == 0) {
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
  if (_beginthread(bramlo_metadata_thread, kBramloUpdateStackSize,
                   reinterpret_cast<void*>(microseconds)) < 0) {
    running.fetch_sub(1);
  }
}

int bramlo_metadata_update_running(void) { return running.load(); }

// Metadata updates: the current "song" text sent to the connected mounts from threads of their own.
#include "stream/update.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "app/util.h"
#include "client/skrel.h"
#include "platform/beginthread.h"
#include "playlist/playlist.h"
#include "stream/metadata.h"
#include "support/scoped.h"
#include "support/timing.h"

namespace {

constexpr int kDelayMicroseconds = 500000;
constexpr size_t kSongSize = 1024;

// Update threads started and not yet finished.  Beside the record, since it
// is read without the lock and counts threads that a reset must not forget.
std::atomic<int> running{0};

using metadata_lock_guard = lock_scope<bramlo_metadata_lock, bramlo_metadata_unlock>;
using metadata_ptr = owned_ptr<skrel_metadata_t, skrel_metadata_free>;
using handle_ptr = owned_ptr<skrel_t, skrel_free>;

// Where one mount stands in the order of updates.  Entries are never removed
// (the reset for tests aside, which runs while no update thread does):
// sequence numbers only grow, so an entry left by a released stream record
// whose address a new record reuses holds a number below every later update's
// and holds none of them back.
struct mount_order_t {
  uint64_t claimed = 0;  // highest sequence number that has claimed the mount
  bool busy = false;     // a thread's request to the mount is under way
  bool has_pending = false;
  std::string pending;  // the newest text left to the busy thread
};

// When each stream waiting for its delayed update is due, on the monotonic
// clock; NULL stands for every connected stream (a delayed request that names
// none).
using due_times_t = std::map<const bramlo_stream_t*, uint64_t>;

// The module's state.  All but the request is guarded by the metadata lock,
// like the stream records' connected flags.  The record is never destroyed:
// update threads may still run while the process exits.
struct update_state_t {
  uint64_t last_sequence = 0;
  // A delayed update thread runs and serves the streams below; while it does,
  // a further delayed request joins it instead of starting a thread.
  bool delayed_pending = false;
  // The streams waiting for their delayed update, each due half a second
  // after its latest connection.
  due_times_t delayed_due_ns;
  std::map<const bramlo_stream_t*, mount_order_t> orders;
  // Changed only while no update thread runs.
  bramlo_metadata_request_t request = skrel_set_metadata;
};
update_state_t& state = *new update_state_t();

// One stream's update: a handle of the thread's own that carries the settings
// a metadata request reads, so that the stream list and its handles may be
// released while the request is under way.  The stream record itself is only
// looked at under the metadata lock while the program is not shutting down.
struct target_t {
  const bramlo_stream_t* stream;
  std::string mount;  // the stream's own, for the messages
  handle_ptr handle;  // NULL when the stream has none or memory is short
};

struct update_t {
  uint64_t sequence = 0;
  std::string song;
  std::vector<target_t> targets;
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

void sleep_nanoseconds(uint64_t nanoseconds) {
  timespec wait{static_cast<time_t>(nanoseconds / 1000000000u),
                static_cast<long>(nanoseconds % 1000000000u)};
  // Resumes with what is left: the waits here are at most half a second, on an
  // update thread, which no stop has to cut short.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// Whether the stream still takes updates.  The caller holds the metadata lock:
// the shut-down routine takes it before it releases the stream list, after it
// has set the shutting-down flag, so the record is alive when this says yes.
bool takes_updates(const bramlo_stream_t* stream) {
  return !bramlo_setup_shutting_down() && stream->connected != 0;
}

// Whether a delayed update serves the stream: every stream when one request
// named none, else the streams whose time has come.
bool among(const due_times_t* only, const bramlo_stream_t* s) {
  return only == nullptr || only->count(nullptr) != 0 || only->count(s) != 0;
}

// Fills the update from the shared state, for the connected streams among
// only (NULL: every connected stream); false when the program has begun to
// shut down (the configuration may already be gone).  Everything is taken
// under the lock, handles included.  The caller holds the metadata lock.
bool collect_locked(update_t* update, const due_times_t* only) {
  if (bramlo_setup_shutting_down()) return false;
  char* playlist_text = bramlo_playlist_get_metadata();
  if (playlist_text != nullptr) {
    update->song = playlist_text;
    bramlo_util_free(playlist_text);
  } else {
    char buffer[kSongSize];
    bramlo_metadata_song_locked(buffer, sizeof buffer);
    update->song = buffer;
  }
  update->sequence = ++state.last_sequence;
  // Streams are looked up in the list, never through a waiting entry, which
  // may name a record that is gone.
  for (const bramlo_stream_t* s = bramlo_config.streams; s != nullptr; s = s->next) {
    if (s->connected == 0 || !among(only, s)) continue;
    update->targets.push_back({s, bramlo_util_nullcheck(s->mount), copy_handle(s->handle)});
  }
  return true;
}

metadata_ptr make_metadata(const std::string& song) {
  metadata_ptr metadata(skrel_metadata_new());
  if (!metadata) {
    bramlo_log_error("Error allocating metadata structure");
    return nullptr;
  }
  if (skrel_metadata_add(metadata.get(), "song", song.c_str()) != SKREL_OK) {
    bramlo_log_error("Error adding info to metadata structure");
    return nullptr;
  }
  return metadata;
}

// One request, made without any lock held.
void request(const target_t& t, const skrel_metadata_t* metadata, const std::string& song) {
  if (t.handle && state.request(t.handle.get(), metadata) == 0) {
    bramlo_log_debug("Updated metadata on %s to: %s", t.mount.c_str(), song.c_str());
  } else {
    bramlo_log_error("Updating metadata on %s failed.", t.mount.c_str());
  }
}

// Sends the update to one target unless a later-collected update has claimed
// the mount.  When another thread's request to the mount is under way the text
// is left to that thread; otherwise this thread makes the request and then
// sends whatever newer text was left to it meanwhile, so the requests to one
// mount go out one after the other in the order of their sequence numbers.
void send_to(const target_t& t, const update_t& update, const skrel_metadata_t* metadata) {
  mount_order_t* order;
  {
    metadata_lock_guard guard;
    if (!takes_updates(t.stream)) return;
    order = &state.orders[t.stream];
    if (update.sequence <= order->claimed) return;
    order->claimed = update.sequence;
    if (order->busy) {
      order->pending = update.song;
      order->has_pending = true;
      return;
    }
    order->busy = true;
  }
  request(t, metadata, update.song);
  for (;;) {
    std::string song;
    {
      metadata_lock_guard guard;
      // The map's entries stay where they are while others are added.
      const bool more = order->has_pending && takes_updates(t.stream);
      order->has_pending = false;
      song.swap(order->pending);
      if (!more) {
        order->busy = false;
        return;
      }
    }
    metadata_ptr newer = make_metadata(song);
    if (newer) request(t, newer.get(), song);
  }
}

void send_update(const update_t& update) {
  metadata_ptr metadata = make_metadata(update.song);
  if (!metadata) return;
  for (const target_t& t : update.targets) send_to(t, update, metadata.get());
}

void run_update() {
  update_t update;
  {
    metadata_lock_guard guard;
    if (!collect_locked(&update, nullptr)) return;
  }
  send_update(update);
}

// The delayed thread: serves each waiting stream once its time has come and
// waits again for the rest, so that a stream whose connections keep coming
// puts off only its own update.  It ends, clearing the pending mark under the
// same lock as its last look, once no stream waits: a request either finds it
// running and joins, or starts a thread of its own.
void run_delayed() {
  for (;;) {
    update_t update;
    uint64_t left = 0;
    {
      metadata_lock_guard guard;
      due_times_t& waiting = state.delayed_due_ns;
      const uint64_t now = timing_monotonic_ns();
      due_times_t ready;
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->second <= now) {
          ready.insert(*it);
          it = waiting.erase(it);
        } else {
          left = left == 0 ? it->second - now : std::min(left, it->second - now);
          ++it;
        }
      }
      if (bramlo_setup_shutting_down() || (ready.empty() && waiting.empty())) {
        waiting.clear();
        state.delayed_pending = false;
        return;
      }
      if (!ready.empty()) {
        left = 0;
        collect_locked(&update, &ready);
      }
    }
    if (left != 0) {
      sleep_nanoseconds(left);
    } else {
      send_update(update);
    }
  }
}

// Starts an update thread unless too many run; false when none was started.
bool start_thread(intptr_t microseconds) {
  if (running.fetch_add(1) >= kBramloMaxUpdateThreads) {
    running.fetch_sub(1);
    bramlo_log_debug("Too many metadata updates running, skipping this one");
    return false;
  }
  if (microseconds != 0) bramlo_log_debug("Delaying metadata update...");
  // The thread starts with every signal blocked, so that the signals the
  // program handles interrupt the main thread's blocking calls, not its own.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int started = _beginthread(bramlo_metadata_thread, kBramloUpdateStackSize,
                             reinterpret_cast<void*>(microseconds));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started >= 0) return true;
  running.fetch_sub(1);
  return false;
}

}  // namespace

void bramlo_metadata_thread(void* delay) {
  try {
    if (reinterpret_cast<intptr_t>(delay) != 0) {
      run_delayed();
    } else {
      run_update();
    }
  } catch (const std::bad_alloc&) {
    bramlo_log_error("Error allocating metadata structure");
  }
  running.fetch_sub(1);
}

void bramlo_metadata_update(int delay, const bramlo_stream_t* stream) {
  if (delay == 0) {
    start_thread(0);
    return;
  }
  bool joined;
  {
    metadata_lock_guard guard;
    joined = state.delayed_pending;
    state.delayed_pending = true;
    state.delayed_due_ns[stream] = timing_monotonic_ns() + kDelayMicroseconds * 1000u;
  }
  if (joined) {
    bramlo_log_debug("Delaying metadata update...");
    return;
  }
  if (!start_thread(kDelayMicroseconds)) {
    metadata_lock_guard guard;
    state.delayed_pending = false;
    state.delayed_due_ns.clear();
  }
}

void bramlo_metadata_set_connected(bramlo_stream_t* stream, int connected) {
  metadata_lock_guard guard;
  stream->connected = connected != 0 ? 1 : 0;
}

int bramlo_metadata_update_running(void) { return running.load(); }

void bramlo_metadata_set_request(bramlo_metadata_request_t request) {
  state.request = request != nullptr ? request : skrel_set_metadata;
}

void bramlo_metadata_update_reset_for_tests(void) {
  metadata_lock_guard guard;
  state = update_state_t();
}

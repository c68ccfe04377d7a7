// The playlist module dispatchers over the operations installed in the playlist record.
#include "playlist/playlist.h"

#include "app/config.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "playlist/builtin.h"

namespace {

// Set only once a module has started; until then the record's shutdown pointer may not be
// installed, so shutdown must not call it.
bool initialized = false;

// The modules this binary cannot run, with the reason start-up gives.
constexpr struct {
  int type;
  const char* text;
} kUnsupported[] = {
    {BRAMLO_PLAYLIST_PYTHON, "This binary has no support for embedded python"},
    {BRAMLO_PLAYLIST_PERL, "This binary has no support for embedded perl"},
};

// A negative result means failure, with the reason left as the error text for the caller to log;
// the builtin handler gives 1.
int start_module(bramlo_playlist_t* playlist) {
  if (playlist->type == BRAMLO_PLAYLIST_BUILTIN)
    return bramlo_playlist_builtin_initialize(playlist);
  for (const auto& u : kUnsupported) {
    if (u.type == playlist->type) {
      bramlo_log_error("%s", u.text);
      return -1;
    }
  }
  bramlo_log_error("Unknown playlist module!");
  return -1;
}

}  // namespace

int bramlo_playlist_initialize(void) {
  bramlo_playlist_t* playlist = &bramlo_config.playlist;
  bramlo_log_debug("Initializing playlist handler...");
  // The builtin handler never assigns reload, so clearing it here is what makes a reload request
  // return 0 instead of calling a stale pointer.
  playlist->reload = nullptr;
  const int result = start_module(playlist);
  if (result < 0) {
    bramlo_log("Initialization of playlist handler failed. [%s]", bramlo_log_get_error());
    bramlo_setup_shutdown();
  }
  initialized = true;
  return result;
}

// Has no null check, unlike the optional operations below: a module must have installed get_next
// first.
char* bramlo_playlist_get_next(void) { return bramlo_config.playlist.get_next(); }

char* bramlo_playlist_get_metadata(void) {
  const bramlo_playlist_t& playlist = bramlo_config.playlist;
  return playlist.get_metadata != nullptr ? playlist.get_metadata() : nullptr;
}

int bramlo_playlist_get_lineno(void) {
  const bramlo_playlist_t& playlist = bramlo_config.playlist;
  return playlist.get_lineno != nullptr ? playlist.get_lineno() : 0;
}

int bramlo_playlist_reload(void) {
  const bramlo_playlist_t& playlist = bramlo_config.playlist;
  return playlist.reload != nullptr ? playlist.reload() : 0;
}

int bramlo_playlist_shutdown(void) {
  if (!initialized) return 0;
  // The flag stays set, so a repeated call reaches the module again; the builtin handler then
  // finds no open stream and returns 0.
  return bramlo_config.playlist.shutdown();
}

void bramlo_playlist_reset_for_tests(void) { initialized = false; }

// The life-cycle flags, the signal handlers, the safe point and the shut-down
// routine.
#include "app/lifecycle.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/config.h"
#include "app/log.h"
#include "client/skrel.h"
#include "support/sock.h"

namespace {

// What the handlers recorded; read and cleared by bramlo_signals_check.  The
// socket module's interrupt check reads stop_pending from every thread, so it
// is an atomic (lock-free, and so safe in a handler), not a plain flag.
std::atomic<int> stop_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t hup_pending = 0;
volatile sig_atomic_t usr1_pending = 0;

std::atomic<int> shutting_down{0};

// The installed record; the routine may run on an update thread too.
std::atomic<const bramlo_lifecycle_t*> installed{nullptr};

// Runs one operation of the installed record when there is one.
void run(void (*bramlo_lifecycle_t::*operation)(void)) {
  const bramlo_lifecycle_t* record = installed.load();
  if (record != nullptr && record->*operation != nullptr) (record->*operation)();
}

void install(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return early with EINTR
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void bramlo_lifecycle_install(const bramlo_lifecycle_t* operations) { installed.store(operations); }

void bramlo_lifecycle_reset_for_tests(void) {
  installed.store(nullptr);
  stop_pending = 0;
  hup_pending = 0;
  usr1_pending = 0;
  shutting_down.store(0);
}

int bramlo_setup_shutting_down(void) { return shutting_down.load(); }

void bramlo_setup_shutdown(void) {
  if (shutting_down.exchange(1) != 0) {
    // A fatal error inside the shut-down routine itself.
    std::fflush(stdout);
    ::_exit(1);
  }
  bramlo_config_t* config = &bramlo_config;
  for (bramlo_stream_t* stream = config->streams; stream != nullptr; stream = stream->next) {
    if (stream->handle != nullptr) skrel_close(stream->handle);
  }
  run(&bramlo_lifecycle_t::teardown);
  // Update threads read the stream list under the metadata lock after testing
  // the shutting-down flag, so none is reading it while it is released.
  run(&bramlo_lifecycle_t::lock_config);
  bramlo_setup_free_config(config);
  run(&bramlo_lifecycle_t::unlock_config);
  bramlo_log("Bramlo Exiting...");
  bramlo_log_shutdown();
  skrel_shutdown();
  std::exit(1);
}

void bramlo_signals_int(int) { stop_pending = 1; }

void bramlo_signals_hup(int) { hup_pending = 1; }

void bramlo_signals_usr1(int) { usr1_pending = 1; }

void bramlo_signals_child(int) {
  int saved = errno;
  // Signals of children that end close together merge into one: every child
  // that has ended is reaped, not only one.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void bramlo_signals_setup(void) {
  install(SIGPIPE, SIG_IGN);
  install(SIGALRM, SIG_IGN);
  install(SIGINT, bramlo_signals_int);
  install(SIGTERM, bramlo_signals_int);
  install(SIGHUP, bramlo_signals_hup);
  install(SIGUSR1, bramlo_signals_usr1);
  install(SIGCHLD, bramlo_signals_child);
  // A socket wait that SIGINT or SIGTERM interrupted gives up instead of
  // resuming, so that the main thread reaches its next safe point.
  sock_set_interrupt_check(bramlo_signals_stop_pending);
}

int bramlo_signals_stop_pending(void) { return stop_pending; }

int bramlo_lifecycle_stopping(void) {
  return bramlo_signals_stop_pending() != 0 || bramlo_setup_shutting_down() != 0;
}

namespace {

// The safe point's work; a skip asked while no track plays is used up here.
void safe_point(bool track_may_play) {
  if (stop_pending != 0) {
    bramlo_log_debug("Caught signal, shutting down...");
    bramlo_setup_shutdown();
  }
  if (hup_pending != 0) {
    hup_pending = 0;
    bramlo_log_debug("Caught SIGHUP, cycling logfiles and reloading playlist...");
    bramlo_log_reopen_logfile();
    run(&bramlo_lifecycle_t::hangup);
  }
  if (usr1_pending != 0) {
    usr1_pending = 0;
    bramlo_log_debug("Caught SIGUSR1, skipping to next track...");
    if (track_may_play) run(&bramlo_lifecycle_t::skip_track);
  }
}

}  // namespace

void bramlo_signals_check(void) { safe_point(true); }

void bramlo_signals_check_idle(void) { safe_point(false); }

void bramlo_signals_check_stop(void) {
  if (stop_pending != 0) bramlo_signals_check();
}

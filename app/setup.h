#ifndef BRAMLO_APP_SETUP_H
#define BRAMLO_APP_SETUP_H

#include "app/config.h"

/* The process's life cycle: start-up, the hand-over of the settings to the
 * client-library handles, background mode, the signals and the one shut-down
 * routine.  Everything here runs on the main thread unless noted. */

/* The start-up sequence: client library, signal handlers, configuration (the
 * descriptors 0, 1 and 2 are made sure to be open first), background mode, log,
 * one handle per stream, playlist module, re-encoding, plug-ins.  Returns only
 * when start-up succeeded; every failure ends in bramlo_setup_shutdown. */
void bramlo_setup_initialize(void);

/* After start-up: enters the stream engine's main loop; never returns. */
[[noreturn]] void bramlo_setup_run(void);

/* Hands every stream's settings to its handle and logs the debug block (the
 * password never appears in it). */
void bramlo_setup_configure_streams(bramlo_config_t* config);

/* Background mode: returns in the child, or in the parent when fork failed;
 * the parent of a successful fork prints its notice and shuts down. */
void bramlo_setup_daemonize(void);

/* Writes pid as decimal digits into "bramlo.pid" in the base directory (no
 * symbolic link followed, regular file only, mode 0644).  A missing or too long
 * base directory sets the error text "Base directory is invalid"; a failed open
 * is silent. */
void bramlo_setup_write_pidfile(int pid);

/* The shut-down routine: closes the connections, shuts the plug-ins, the
 * encoders and the playlist module down, removes the cue file, releases the
 * configuration (under the metadata lock, after the shutting-down flag is set),
 * logs "Bramlo Exiting...", closes the log, shuts the client library down and
 * exits with status 1.  Correct on every half-built state of start-up.  Never
 * returns; a second call while it runs exits at once. */
[[noreturn]] void bramlo_setup_shutdown(void);

/* Non-zero once the shut-down routine has begun.  Any thread; an update thread
 * tests it under the metadata lock before it reads the configuration. */
int bramlo_setup_shutting_down(void);

/* Installs the signal dispositions: SIGPIPE and SIGALRM ignored; SIGINT,
 * SIGTERM, SIGHUP, SIGUSR1 and SIGCHLD handled.  Every handler is installed
 * without SA_RESTART, so a blocking system call that a signal interrupts returns
 * early with EINTR.  The handlers only record what arrived (SIGCHLD reaps its
 * child at once); the work is done by bramlo_signals_check.  Also installs
 * bramlo_signals_stop_pending as the socket module's interrupt check, so that
 * the waits of the socket module and of libskrel (connect, login, a stalled
 * write, the pacing sleep) end once SIGINT or SIGTERM arrived. */
void bramlo_signals_setup(void);

/* The safe point.  Carries out what the handlers recorded, in this order:
 * SIGINT/SIGTERM log "Caught signal, shutting down..." (debug) and run the
 * shut-down routine (never returns); SIGHUP logs its debug line, reopens the log
 * and reloads the playlist; SIGUSR1 logs its debug line and asks the send loop
 * to end the current track.  Main thread only; the stream engine calls it
 * after every chunk, after every pause and whenever a blocking call returned
 * EINTR, so that SIGINT and SIGTERM end the program within a second. */
void bramlo_signals_check(void);

/* Non-zero when SIGINT or SIGTERM arrived and was not yet handled.
 * Async-signal-safe; any thread.  A loop that retries a call after EINTR
 * should stop retrying when this is set and reach bramlo_signals_check. */
int bramlo_signals_stop_pending(void);

/* The handlers themselves (they only record the signal). */
void bramlo_signals_int(int signal_number);
void bramlo_signals_hup(int signal_number);
void bramlo_signals_usr1(int signal_number);
void bramlo_signals_child(int signal_number);

#endif

#ifndef BRAMLO_APP_LIFECYCLE_H
#define BRAMLO_APP_LIFECYCLE_H

/* The process's life-cycle state, kept below every module that needs it: the
 * shutting-down flag, the signals that wait for the safe point, the signal
 * handlers and the one shut-down routine.  The modules above it (the playlist
 * module, the stream engine) take part through a record of operations that
 * start-up installs before anything else (bramlo_setup_initialize, app/setup.h);
 * without one, the routine and the safe point do only their own part. */

/* What the layers above do at shut-down and at the safe point.  Every
 * operation may be NULL (nothing to do); all run on the thread that runs the
 * routine or the safe point. */
typedef struct bramlo_lifecycle_t {
  /* After every stream's connection was closed: shuts the plug-ins, the
   * encoders and the playlist module down and removes the cue file. */
  void (*teardown)(void);
  /* Held while the configuration is released, so that no thread reads it
   * meanwhile (the metadata lock). */
  void (*lock_config)(void);
  void (*unlock_config)(void);
  /* SIGHUP, after the log file was reopened: reloads the playlist and has
   * the cue file's path looked up again. */
  void (*hangup)(void);
  /* SIGUSR1: asks the send loop to end the current track. */
  void (*skip_track)(void);
} bramlo_lifecycle_t;

/* Installs the record (NULL: none); the record must outlive its use. */
void bramlo_lifecycle_install(const bramlo_lifecycle_t* operations);

/* For tests only: uninstalls the record and clears every flag, the shutting-down
 * flag included, as at process start. */
void bramlo_lifecycle_reset_for_tests(void);

/* The shut-down routine: sets the shutting-down flag, closes every stream's
 * connection, runs the record's teardown, releases the configuration (inside
 * lock_config and unlock_config), logs "Bramlo Exiting...", closes the log,
 * shuts the client library down and exits with status 1.  Correct on every
 * half-built state of start-up.  Never returns; a second call while it runs
 * exits at once. */
[[noreturn]] void bramlo_setup_shutdown(void);

/* Non-zero once the shut-down routine has begun.  Any thread; an update thread
 * tests it under the metadata lock before it reads the configuration. */
int bramlo_setup_shutting_down(void);

/* Installs the signal dispositions: SIGPIPE and SIGALRM ignored; SIGINT,
 * SIGTERM, SIGHUP, SIGUSR1 and SIGCHLD handled.  Every handler is installed
 * without SA_RESTART, so a blocking system call that a signal interrupts returns
 * early with EINTR.  The handlers only record what arrived (SIGCHLD reaps its
 * child at once); the work is done by bramlo_signals_check.  Also installs
 * bramlo_signals_stop_pending as the interrupt check of the socket module, so
 * that its waits and through it those of libskrel (connect, login, a stalled
 * write, the pacing sleep) end once SIGINT or SIGTERM arrived. */
void bramlo_signals_setup(void);

/* The safe point.  Carries out what the handlers recorded, in this order:
 * SIGINT/SIGTERM log "Caught signal, shutting down..." (debug) and run the
 * shut-down routine (never returns); SIGHUP logs its debug line, reopens the log
 * and runs the record's hangup; SIGUSR1 logs its debug line and runs the
 * record's skip_track.  Main thread only; the stream engine calls it after
 * every chunk, after every pause and whenever a blocking call returned EINTR,
 * so that SIGINT and SIGTERM end the program within a second. */
void bramlo_signals_check(void);

/* The safe point while no track plays and none is being opened (the main
 * loop between entries, the playlist handler's waits for its next line): as
 * bramlo_signals_check, but a skip is used up here, after its debug line, so
 * that the entry that comes next plays whole.  Main thread only. */
void bramlo_signals_check_idle(void);

/* Runs the safe point when SIGINT or SIGTERM waits for it (it then never
 * returns), else does nothing.  For a caller whose call just failed, before it
 * reports the failure: the waits of a call give up once a stop is pending, so a
 * failure then is the stop's doing and the program ends without a word of it.
 * Main thread only. */
void bramlo_signals_check_stop(void);

/* Non-zero when SIGINT or SIGTERM arrived and was not yet handled.
 * Async-signal-safe; any thread; leaves errno alone.  The stop rule of the
 * waits that a signal may cut short: a call that returned EINTR is made again
 * unless this is set, so that the caller reaches bramlo_signals_check.  The
 * file operations of app/util.h read it; the socket module, which sits below
 * this one, is handed it by bramlo_signals_setup. */
int bramlo_signals_stop_pending(void);

/* Non-zero while a stop is pending (bramlo_signals_stop_pending) or once the
 * shut-down routine has begun.  Any thread; leaves errno alone.  The stop rule
 * of the stream engine's input readers (bramlo_stream_resume_read,
 * stream/loop.h). */
int bramlo_lifecycle_stopping(void);

/* The handlers themselves (they only record the signal). */
void bramlo_signals_int(int signal_number);
void bramlo_signals_hup(int signal_number);
void bramlo_signals_usr1(int signal_number);
void bramlo_signals_child(int signal_number);

#endif

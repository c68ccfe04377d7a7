#ifndef BRAMLO_APP_SETUP_H
#define BRAMLO_APP_SETUP_H

#include "app/config.h"

/* Start-up, the top of the program: it composes the modules, hands the
 * settings to the client-library handles and goes into the background on
 * request.  The shut-down routine, the signals and the safe point live below
 * it, in app/lifecycle.h.  Everything here runs on the main thread. */

/* Installs what the lower layers call through: the life-cycle record (the
 * teardown of the plug-ins, the encoders, the playlist module and the cue
 * file, the metadata lock, SIGHUP's playlist reload and cue-file recheck, the
 * track skip) and the configuration's cross-fade factory.  Start-up does it
 * first; a test that drives the program's fatal paths does the same. */
void bramlo_setup_install(void);

/* The start-up sequence: bramlo_setup_install, client library, signal
 * handlers, configuration (the descriptors 0, 1 and 2 are made sure to be open
 * first), background mode, log, one handle per stream, playlist module,
 * re-encoding, plug-ins.  Returns only when start-up succeeded; every failure
 * ends in bramlo_setup_shutdown. */
void bramlo_setup_initialize(void);

/* Builds the record: defaults, the -c pre-scan, the configuration file, the
 * full command line (argc and argv saved by main).  A fatal command-line error
 * ends the process there. */
void bramlo_setup_parse_options(bramlo_config_t* config);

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

#endif

#ifndef BRAMLO_PLAYLIST_PLAYLIST_H
#define BRAMLO_PLAYLIST_PLAYLIST_H

/* The playlist module interface.  The stream engine never reads the playlist
 * itself: it asks the module installed in the configuration's playlist record
 * through the dispatchers below.  Only the builtin file handler exists. */

#include "app/config.h" /* BRAMLO_PLAYLIST_* and the operation types */

/* Chooses the module by the record's type and starts it.  Returns the
 * module's result (the builtin handler gives 1).  On failure it logs
 * "Initialization of playlist handler failed. [...]" and runs the shut-down
 * routine, so it returns only on success.  Main thread, once at start-up. */
int bramlo_playlist_initialize(void);

/* The next file name (caller owns it), or NULL when there is no further
 * entry.  Main thread only; the module must have been initialised. */
char* bramlo_playlist_get_next(void);

/* The metadata text of the current entry (caller owns it), or NULL when the
 * module has none.  May run on a metadata thread beside get_next. */
char* bramlo_playlist_get_metadata(void);

/* The number of the entry last served, 0 when the module cannot tell. */
int bramlo_playlist_get_lineno(void);

/* Reloads the playlist when the module can; 0 otherwise. */
int bramlo_playlist_reload(void);

/* Shuts the module down when it was initialised and returns its result;
 * otherwise does nothing and returns 0. */
int bramlo_playlist_shutdown(void);

/* For tests only: forgets that a module was initialised, as at process start,
 * so that a later test's shut-down does not call into a module that an
 * earlier test set up. */
void bramlo_playlist_reset_for_tests(void);

#endif

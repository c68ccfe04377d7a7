#ifndef BRAMLO_PLAYLIST_PLAYLIST_H
#define BRAMLO_PLAYLIST_PLAYLIST_H

/* The playlist module interface.  The stream engine never reads the playlist
 * itself: it asks the module installed in the configuration's playlist record
 * through the dispatchers below.  Only the builtin file handler exists. */

/* Values of the playlist record's type field. */
enum { BRAMLO_PLAYLIST_BUILTIN = 0, BRAMLO_PLAYLIST_PYTHON = 1, BRAMLO_PLAYLIST_PERL = 2 };

/* The five operations a module installs in the playlist record, in the
 * record's order.  get_next and get_metadata return a new heap string that
 * the caller owns and releases with bramlo_util_free, or NULL when there is
 * none.  get_lineno gives the number of the entry last served; the results of
 * reload and shutdown are not used by their callers. */
typedef char* (*bramlo_playlist_get_next_t)(void);
typedef char* (*bramlo_playlist_get_metadata_t)(void);
typedef int (*bramlo_playlist_get_lineno_t)(void);
typedef int (*bramlo_playlist_reload_t)(void);
typedef int (*bramlo_playlist_shutdown_t)(void);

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

#endif

#ifndef BRAMLO_PLAYLIST_BUILTIN_H
#define BRAMLO_PLAYLIST_BUILTIN_H

#include "app/config.h"

/* The builtin playlist handler: serves the lines of a text file, one file name
 * per line, in file order or shuffled once at start-up, rewinding at the end
 * so that the list repeats.  Unshuffled, it reopens a regular file when its
 * modification time has grown and resumes at the same line count; a FIFO or
 * any other file that is not regular is read on as its lines come.  One
 * instance per process, main thread only. */

/* Installs get_next, get_lineno and shutdown in playlist (get_metadata
 * empty), opens the playlist file and shuffles it when randomize is set.
 * Returns 1; when the file cannot be opened it logs "Could not find a valid
 * playlist file." and runs the shut-down routine, which ends the process.
 * The record must outlive the handler. */
int bramlo_playlist_builtin_initialize(bramlo_playlist_t* playlist);

/* The next entry, a new heap string without its line end (a carriage return
 * before the newline is dropped as well); the caller owns it.  NULL when
 * there is none: two empty reads in a row ("Unreadable or empty playlist"),
 * a read error, or a changed file that cannot be reopened (the error text
 * says which). */
char* bramlo_playlist_builtin_get_next(void);

/* Entries served since the last rewind. */
int bramlo_playlist_builtin_get_lineno(void);

/* Closes the open playlist file (the shuffled copy vanishes with it); the
 * close's result, 0 when nothing was open. */
int bramlo_playlist_builtin_shutdown(void);

#endif

#ifndef BRAMLO_PLAYLIST_BUILTIN_H
#define BRAMLO_PLAYLIST_BUILTIN_H

#include <stdio.h>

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

/* Internal steps, declared for the tests. */

/* Opens the record's file and remembers its modification time: 1, or 0 with
 * the error text set. */
int bramlo_playlist_builtin_open(bramlo_playlist_t* playlist);

/* Closes and opens the file again and skips as many lines as the line number
 * says (rewinding when the file is now shorter): 1, or 0 with the error text
 * set and no file open. */
int bramlo_playlist_builtin_reopen(bramlo_playlist_t* playlist);

/* Reads past n lines: 1 when the stream is not at its end afterwards, else 0. */
int bramlo_playlist_builtin_skip_lines(int n, FILE* stream);

/* Replaces the open file by a shuffled copy in the base directory, created
 * exclusively with mode 0600 and unlinked at once; keeps file order when the
 * copy cannot be made. */
void bramlo_playlist_builtin_randomize(void);

/* Seeds the generator with the process id, reads every remaining entry of
 * input and writes them to output in shuffled order, one per line. */
void bramlo_playlist_builtin_shuffle(FILE* input, FILE* output);

/* The shuffle's generator: 15-bit draws (0 .. 32767), the same sequence for
 * the same seed on every platform. */
void bramlo_playlist_builtin_seed(unsigned int seed);
int bramlo_playlist_builtin_rand(void);

#endif

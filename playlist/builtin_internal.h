/* The steps of the builtin playlist handler.  Never included from outside
 * playlist/builtin.cc (tests excepted). */
#ifndef BRAMLO_PLAYLIST_BUILTIN_INTERNAL_H
#define BRAMLO_PLAYLIST_BUILTIN_INTERNAL_H

#include <stdio.h>

#include "app/config.h"
#include "playlist/builtin.h"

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

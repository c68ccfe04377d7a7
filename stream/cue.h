#ifndef BRAMLO_STREAM_CUE_H
#define BRAMLO_STREAM_CUE_H

#include <stddef.h>

#include "stream/input.h"

/* The cue file: "bramlo.cue" in the base directory, eight lines describing the
 * current track (path, size, bitrate, play time, percent played, playlist
 * line number, artist, title), rewritten whole after every chunk that some
 * mount point took and removed at shut-down.  Main thread only. */

/* Rewrites the file for input.  The file is kept open and rewritten in place
 * while its path names the same file; a file removed or replaced meanwhile is
 * opened anew once it is noticed: the path is looked up at most once a second
 * and at the first rewrite after bramlo_cue_recheck.  When it cannot be
 * opened, logs "Could not open cuefile [...] for writing, cuefile not
 * updated!" and leaves it as it was.  Carriage returns and line feeds in the
 * track's path are written as blanks. */
void bramlo_cue_update(bramlo_input_t* input);

/* Makes the next rewrite look the path up (SIGHUP). */
void bramlo_cue_recheck(void);

/* Writes into out (BRAMLO_CUE_PERCENT_SIZE bytes) the bytes that
 * printf("%f", value) prints, with its terminator, and returns their number;
 * the progress line of the file. */
#define BRAMLO_CUE_PERCENT_SIZE 320
size_t bramlo_cue_format_percent(double value, char* out);

/* Stores the playlist line number shown in the file's sixth line. */
void bramlo_cue_set_lineno(int lineno);

/* The file's path: the override when one is set, else "<base>/bramlo.cue" in
 * a module buffer valid until the next call.  NULL with the error text "Base
 * directory is invalid" when the base directory is missing or the path does
 * not fit into 1024 bytes. */
const char* bramlo_cue_get_filename(void);

/* Uses a copy of name as the file's path from now on (NULL: the default). */
void bramlo_cue_set_filename(const char* name);

/* Closes the file and removes it when a path exists and is not empty;
 * failures are silent. */
void bramlo_cue_shutdown(void);

/* For tests only: closes the file (it stays where it is) and forgets the line
 * number, the override and the remembered path, as at process start. */
void bramlo_cue_reset_for_tests(void);

#endif

#ifndef BRAMLO_STREAM_LOOP_H
#define BRAMLO_STREAM_LOOP_H

#include "app/config.h"
#include "stream/input.h"

/* The main loop over the playlist and the recognition of each input.  Main
 * thread only, except where noted. */

/* Plays the playlist until it ends, too many consecutive entries fail or a
 * fatal error ends the program; never returns. */
[[noreturn]] void bramlo_stream_loop(bramlo_config_t* config);

/* Asks the send loop to end the current track after the chunk in hand
 * (SIGUSR1).  Safe to call from any thread. */
void bramlo_stream_next(void);

/* The end-of-track request: read and cleared by the send loop. */
int bramlo_stream_finish_requested(void);
void bramlo_stream_clear_finish(void);

/* Opens and recognises the input named by input->path ("-" is standard
 * input): MP3 first, then Ogg Vorbis.  Returns 0 when a reader accepted it
 * (the record is complete and owns the descriptor), -1 with the error text set
 * and no descriptor left open otherwise. */
int bramlo_stream_open_source(bramlo_input_t* input);

#endif

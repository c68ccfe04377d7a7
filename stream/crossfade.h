#ifndef BRAMLO_STREAM_CROSSFADE_H
#define BRAMLO_STREAM_CROSSFADE_H

#include <stdint.h>

#include "stream/input.h"
#include "stream/plugin.h"

/* The cross-fade plug-in.  It delays the decoded audio by a ring buffer of
 * `seconds` of samples, so that when a new track starts the held tail of the
 * old one can be mixed linearly with the new track's beginning.  One instance
 * per process; every call runs on the main thread. */

/* Sets the fade length (seconds > 0; the last call wins) and returns the
 * plug-in's static record {"crossfade", init, new_track, process, shutdown,
 * NULL}.  The record is never released. */
bramlo_plugin_t* bramlo_crossfade_plugin(int seconds);

/* Allocates the two rings and the scratch buffer and empties the ring.
 * Returns 0, or -1 with the error text "Crossfader could not allocate memory"
 * (nothing stays allocated then). */
int bramlo_crossfade_init(void);

/* Announces the next decoded track: converts the held tail to the track's
 * sample rate when it changed, and arms a fade unless this track or the one
 * before it is too short to fade. */
void bramlo_crossfade_new_track(bramlo_input_t* input);

/* Runs samples samples of the two channel buffers through the delay line (and
 * the fade, when one is armed and the ring is full), in place.  Returns the
 * number of output samples now at the start of both buffers: at most
 * samples, 0 while the ring fills, and 0 for a count of 0 or less. */
int bramlo_crossfade_process(int samples, int16_t* left, int16_t* right);

/* Releases the buffers (safe when init never ran). */
void bramlo_crossfade_shutdown(void);

/* Converts the held samples from old_rate to new_rate by nearest sample and
 * gives the ring a capacity of `seconds` at the new rate.  Returns 0, or -1
 * when memory is short or a rate is not positive; the ring is unchanged then. */
int bramlo_crossfade_resample(int old_rate, int new_rate);

/* For tests only: releases the buffers without a log line and forgets the
 * fade length and the ring, as at process start. */
void bramlo_crossfade_reset_for_tests(void);

#endif

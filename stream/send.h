#ifndef BRAMLO_STREAM_SEND_H
#define BRAMLO_STREAM_SEND_H

#include <stdint.h>

#include "app/config.h"
#include "stream/input.h"

/* The track send loop: one track to every mount point in lock-step.  Main
 * thread only. */

/* Sends the track.  Returns 0 when the track ended (input exhausted or the
 * end-of-track flag set), -1 on failure with the error text set.  Ends the
 * program when a stream fails more than kBramloMaxConsecutiveErrors times in a
 * row within the track (stream/loop.h). */
int bramlo_stream_send_file(bramlo_config_t* config, bramlo_input_t* input);

/* Sends length bytes of MP3 data to one stream, connecting first when needed.
 * Returns 0 on success, -1 on failure (the error text then says why, or still
 * holds the previous failure's text when no connection attempt was allowed). */
int bramlo_stream_send(bramlo_stream_t* stream, const unsigned char* data, int length);

/* One connection attempt, made only when the monotonic clock has reached the
 * stream's next_connect second.  Returns 0 when connected ("Mounted on ..."
 * logged), -1 otherwise ("Mount failed on ..." in the error text after a failed
 * attempt).  Both texts show each carriage return and line feed of the host and
 * the mount as a blank. */
int bramlo_stream_open(bramlo_stream_t* stream);

/* Whole seconds of the monotonic clock; the unit of next_connect. */
int64_t bramlo_stream_now(void);

/* Size the encoder's output buffer must grow to before samples samples per
 * channel are encoded by an encoder whose output rate is out_rate while the
 * input runs at in_rate, or 0 when size bytes already suffice.  The encoder
 * produces out_rate / in_rate times as many samples when it resamples upward,
 * and its worst case for one call is 1.25 bytes per sample plus 7200.  The
 * result may exceed INT_MAX, which no output buffer can be grown to. */
int64_t bramlo_stream_output_size(int samples, int out_rate, int in_rate, int size);

#endif

#ifndef BRAMLO_STREAM_REENCODE_H
#define BRAMLO_STREAM_REENCODE_H

#include <stdint.h>

#include "app/config.h"
#include "stream/input.h"

/* Re-encoding over the MP3 codec library: one decoder for the whole process,
 * used for MP3 inputs that must be decoded, and one encoder per stream that
 * re-encodes, held in the stream record's encoder field.  Main thread only.
 * A failure to set up the decoder or an encoder is logged and ends the program
 * through the shut-down routine. */

/* Sets reencode_in_use of the global configuration when some stream
 * re-encodes, and then logs the encoder's version as a debug line.  Called
 * once at start-up. */
void bramlo_reencode_initialize(void);

/* 1 when the stream cannot take the input's bytes as they are, else 0: the
 * input has no raw read, its bitrate differs from the stream's, or the
 * stream's configured output rate or channel count differs from the input's. */
int bramlo_reencode_needed(const bramlo_input_t* input, const bramlo_stream_t* stream);

/* Prepares for a new input (a track, or a new logical stream of an Ogg Vorbis
 * input): the decoder is set up anew, so no decoder state crosses a track, and
 * every re-encoding stream gets an encoder for the input's sample rate and
 * channel count.  An encoder is kept (so that its MP3 stream goes on without a
 * gap) while both would set it up the same; otherwise it is replaced.  A
 * stream whose out_samplerate is 0 or less gets the rate the encoder chose. */
void bramlo_reencode_reset(const bramlo_input_t* input);

/* Gives the stream an encoder for the input's sample rate and channel count
 * as bramlo_reencode_reset does for every re-encoding stream: the one it has
 * is kept when it is set up so already, else replaced (without a flush). */
void bramlo_reencode_reset_encoder(const bramlo_input_t* input, bramlo_stream_t* stream);

/* Decodes length bytes of MPEG audio into left and right (size is the byte
 * size of each of them): returns the samples per channel written, 0 when the
 * decoder needs more data, -1 on a decoding error.  Never writes more than
 * size / 2 samples per channel: frames that do not fit stay in the decoder and
 * come out with the next call.  Each frame fills both channels: a mono frame
 * gives its samples to left and right alike, also among stereo frames.  The
 * frames may change their channel count or sample rate, where joined files
 * meet; one call gives samples of one rate only, which
 * bramlo_reencode_decoded_samplerate then tells. */
int bramlo_reencode_decode(const unsigned char* data, int length, int size, int16_t* left,
                           int16_t* right);

/* At the end of the input: decodes what the decoder and the bytes not yet
 * given to it still hold, as bramlo_reencode_decode does with no new data, and
 * gives the last frame of a new kind that no header follows.  Returns the
 * samples per channel written, 0 once nothing is left, -1 on a decoding
 * error; the caller asks again until it gets 0. */
int bramlo_reencode_drain(int size, int16_t* left, int16_t* right);

/* The sample rate of the frames whose samples the last call of
 * bramlo_reencode_decode or bramlo_reencode_drain gave; 0 when it gave none. */
int bramlo_reencode_decoded_samplerate(void);

/* Encodes samples per channel of left and right with the stream's encoder
 * into output: the MP3 bytes written, -1 when output is too small, other
 * negative values when the encoder fails (also for more samples than the
 * stream engine's channel buffers hold).  An encoder that takes one channel
 * gets the mean of the two. */
int bramlo_reencode(bramlo_stream_t* stream, int samples, int16_t* left, int16_t* right,
                    unsigned char* output, int output_size);

/* The sample rate the stream's encoder produces, as it set itself up (a
 * configured rate it cannot make is replaced by one it can); 0 when the
 * stream has no encoder. */
int bramlo_reencode_out_samplerate(const bramlo_stream_t* stream);

/* Writes what completes the samples given so far, without ending the MP3
 * stream, so that the next track continues it: the bytes written, or negative
 * as for bramlo_reencode.  An encoder given no samples since it was made or
 * last flushed is left alone: 0. */
int bramlo_reencode_flush(bramlo_stream_t* stream, unsigned char* output, int output_size);

/* Writes everything the encoder still holds, the samples that a flush keeps
 * back for the next track included, for an encoder that is replaced next:
 * the bytes written, or negative as for bramlo_reencode; 0 for an encoder
 * given no samples since it was made or last flushed. */
int bramlo_reencode_finish(bramlo_stream_t* stream, unsigned char* output, int output_size);

/* Closes every stream's encoder and clears the field.  Called by the shut-down
 * routine. */
void bramlo_reencode_shutdown(void);

/* For tests only: closes the encoders as bramlo_reencode_shutdown does and
 * releases the decoder, as at process start. */
void bramlo_reencode_reset_for_tests(void);

#endif

#ifndef BRAMLO_STREAM_VORBIS_H
#define BRAMLO_STREAM_VORBIS_H

#include <stdint.h>

#include "stream/input.h"

/* The Ogg Vorbis reader: decodes an Ogg Vorbis input with vorbisfile into
 * 16-bit PCM.  It has no raw read: Ogg Vorbis is only ever decoded and
 * re-encoded.  Chained files are followed: each new logical stream ("link")
 * updates the input's rate, channels and bitrate, takes artist and title from
 * its comments, resets re-encoding and starts a metadata update.  Main thread
 * only. */

struct OggVorbis_File;
struct vorbis_info;

/* Size of the buffer that holds one decoder result. */
constexpr int kBramloVorbisBufferSize = 4096;

/* The reader's private state (the input's data). */
typedef struct bramlo_vorbis_t {
  struct OggVorbis_File* vf;         /* decoder state, owned */
  struct vorbis_info* info;          /* the current link's info, owned by vorbisfile */
  int link;                          /* current link number, -1 until the first decode */
  char pcm[kBramloVorbisBufferSize]; /* interleaved signed 16-bit little-endian samples */
  int frames;                        /* frames of pcm not yet handed out */
  int position;                      /* next unread sample in pcm, in 16-bit samples */
  int fd;                            /* the input's descriptor, read by the decoder */
} bramlo_vorbis_t;

/* Offers the input to the reader; bytes/length are the input's first bytes,
 * already read from input->fd, which the decoder takes as its first data.
 * Returns 0 when the input is Ogg Vorbis and the record is filled (type, data,
 * read = NULL, readpcm, close, bitrate, samplerate, channels); 1 when it is not
 * Ogg Vorbis (no error text); -1 on failure with the error text set.  On every
 * result but 0 the descriptor has been closed and input->fd is -1. */
int bramlo_vorbis_open(bramlo_input_t* input, const unsigned char* bytes, int length);

/* Hands out decoded frames: the first channel to left, the second to right (a
 * mono input to both), at most length / 2 frames and at most one decoder
 * result per call.  Returns the frames written, 0 at the end of the input, or
 * vorbisfile's negative error code.  Sets bytes_read to the decoder's position
 * in the input.  A hole in the data sets the error text "Skipping bad vorbis
 * data" and decoding goes on. */
int bramlo_vorbis_readpcm(bramlo_input_t* input, int length, int16_t* left, int16_t* right);

/* The text for a negative result of bramlo_vorbis_readpcm (a vorbisfile
 * code); "Unknown decoder error" for a code it does not know. */
const char* bramlo_vorbis_decode_error(int code);

/* Releases the decoder and the private state and closes the descriptor
 * (bramlo_stream_close_fd); returns 0. */
int bramlo_vorbis_close(bramlo_input_t* input);

/* Takes the current link's parameters into the input record, logs them and
 * reads the link's comments. */
void bramlo_vorbis_parse(bramlo_input_t* input);

/* Sets artist and title from the current link's comments; both are cleared
 * when the comments name neither. */
void bramlo_vorbis_parse_comments(bramlo_vorbis_t* state);

/* The value of a comment "key=value" whose key equals key, letter case
 * ignored, or NULL when the comment has another key.  The value points into
 * comment. */
const char* bramlo_vorbis_comment_value(const char* comment, const char* key);

#endif

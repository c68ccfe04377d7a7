#ifndef BRAMLO_STREAM_INPUT_H
#define BRAMLO_STREAM_INPUT_H

#include <stdint.h>

/* The track being played.  One record exists for the whole run (a local of the
 * main loop, reused for every track); the opener resets what a new track needs
 * and the reader that accepts the input fills the rest. */

enum { BRAMLO_INPUT_VORBIS = 0, BRAMLO_INPUT_MP3 = 1 };

/* Size of the stream engine's two channel buffers, in samples and in bytes. */
constexpr int kBramloPcmSamples = 184320;
constexpr int kBramloPcmBytes = kBramloPcmSamples * 2;

typedef struct bramlo_input_t bramlo_input_t;

struct bramlo_input_t {
  int type;            /* BRAMLO_INPUT_VORBIS or BRAMLO_INPUT_MP3 */
  char* path;          /* the playlist entry; owned by the main loop */
  int fd;              /* open descriptor; 0 for standard input */
  uint32_t filesize;   /* bytes; 0 = unknown (pipe, standard input, failed seek) */
  uint32_t bytes_read; /* input bytes consumed so far */
  int bitrate;         /* nominal kbit/s; 0 = variable */
  int samplerate;      /* Hz */
  int channels;        /* channel count; the opener presets 2 */
  void* data;          /* the reader's private state */
  /* Copies up to length raw bytes into buffer; returns the count, 0 at the end,
   * negative on error (errno is then current).  None when the input cannot be
   * passed through unchanged. */
  int (*read)(bramlo_input_t* input, unsigned char* buffer, int length);
  /* Decodes into the two channel buffers, length being the byte size of one
   * buffer; returns samples per channel, 0 at the end, negative on error. */
  int (*readpcm)(bramlo_input_t* input, int length, int16_t* left, int16_t* right);
  /* Releases data and closes fd (standard input included). */
  int (*close)(bramlo_input_t* input);
};

#endif

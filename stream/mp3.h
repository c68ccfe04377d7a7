#ifndef BRAMLO_STREAM_MP3_H
#define BRAMLO_STREAM_MP3_H

#include <stdint.h>
#include <sys/types.h>

#include "stream/input.h"

/* The MPEG audio reader.  bramlo_mp3_open takes the first bytes that the opener
 * read from the input, decides whether the input is MPEG audio and, when it
 * is, reads its tags (stream/id3.h), finds the first frame, decides between
 * constant and variable bitrate, trims trailing bytes that are no complete
 * frame and installs read, readpcm and close in the input record.  Only the
 * main thread uses a reader. */

/* Opens an MPEG audio input.  The input record must have path, fd, filesize,
 * bytes_read = 0 and channels = 2 set; bytes and count are what was read from
 * the start of the descriptor, which stands right behind them.  Returns 0 when
 * the input is MPEG audio and ready (data, the operations, samplerate, bitrate
 * and channels are set), 1 when it is not (nothing is left allocated and the
 * operations are cleared), -1 with the error text set when it cannot be used
 * or when SIGINT or SIGTERM came while it read (then no failure is logged).  The
 * descriptor is never closed here. */
int bramlo_mp3_open(bramlo_input_t* input, const unsigned char* bytes, int count);

/* Copies up to count raw bytes of the audio into buffer: first what is left of
 * the look-ahead, then bytes of the descriptor up to filesize (when it is
 * known).  From the first frame on it follows the frames as it hands them out
 * and drops an ID3v2 tag that stands where no frame header does (another file
 * joined behind this one), reading past it, so that a read never ends on a
 * tag alone.  Returns the count delivered, adding the bytes taken from the
 * input (dropped ones too) to bytes_read; 0 at the end; negative on a read
 * error, errno then being current. */
int bramlo_mp3_read(bramlo_input_t* input, unsigned char* buffer, int count);

/* Decodes the next chunks of raw audio into left and right (16-bit samples,
 * length the byte size of one of them); returns samples per channel, 0 at the
 * end, negative on an error.  Uses the process-wide decoder of
 * stream/reencode.h, which bramlo_reencode_reset must have set up. */
int bramlo_mp3_readpcm(bramlo_input_t* input, int length, int16_t* left, int16_t* right);

/* Releases the reader state and closes fd (bramlo_stream_close_fd); returns
 * the result of closing it. */
int bramlo_mp3_close(bramlo_input_t* input);

/* One read(2) of the descriptor, retried while a signal interrupts it (the
 * program's handlers do not restart system calls).  While SIGINT or SIGTERM
 * waits for the safe point, or the program is shutting down, it fails with
 * EINTR without reading, so that every loop of the MP3 and tag readers ends
 * as on a read error.  Shared by the MP3 and tag readers. */
ssize_t bramlo_mp3_read_fd(int fd, void* buffer, size_t count);

/* Reads with bramlo_mp3_read_fd until count bytes have come or a read gives
 * the end or fails; the number of bytes that came. */
size_t bramlo_mp3_read_fd_fully(int fd, unsigned char* buffer, size_t count);

/* The four bytes of an MPEG audio frame header, decoded. */
typedef struct bramlo_mp3_header {
  int version;          /* 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5 */
  int layer;            /* 1, 2 or 3 */
  int error_protection; /* 1 when a CRC follows the header */
  int bitrate;          /* kbit/s; 0 for free format */
  int samplerate;       /* Hz */
  int padding;
  int extension;
  int mode; /* 0 stereo, 1 joint stereo, 2 dual channel, 3 mono */
  int mode_ext;
  int copyright;
  int original;
  int emphasis;
  int channels; /* 1 for mono, else 2 */
} bramlo_mp3_header;

/* Decodes four header bytes: 1 when they are an acceptable header (stored in
 * header), 0 when refused (header then undefined). */
int bramlo_mp3_parse_frame(const unsigned char* bytes, bramlo_mp3_header* header);

/* Bytes of the frame the header starts, or 0 when it cannot be used (free
 * format). */
uint32_t bramlo_mp3_frame_length(const bramlo_mp3_header* header);

#endif

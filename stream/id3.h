#ifndef BRAMLO_STREAM_ID3_H
#define BRAMLO_STREAM_ID3_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "stream/input.h"

/* The ID3 tag readers of the MPEG audio reader.  They take the artist and the
 * title from a tag, hand them to bramlo_metadata_set and keep the tag bytes
 * away from the audio.  Problems are logged; a broken tag never stops an input
 * from being opened.  Main thread only.
 *
 * Memory for a tag stays within a fixed bound whatever sizes the tag claims:
 * skipped bytes go through one scratch area of BRAMLO_ID3_SCRATCH_SIZE bytes,
 * and of an artist or title body only the first BRAMLO_ID3_TEXT_LIMIT bytes are
 * kept (the rest is read and dropped). */

#define BRAMLO_ID3_SCRATCH_SIZE 4096
#define BRAMLO_ID3_TEXT_LIMIT 4096

/* ID3v1: for an input of known size (128 bytes or more) whose last 128 bytes
 * start with "TAG", lowers filesize by 128 and sets artist and title.  Reads
 * through fd and leaves its offset as it was. */
void bramlo_id3v1_parse(bramlo_input_t* input);

/* ID3v2 (versions 2.2 to 2.4, with extended header and footer): reads the tag
 * at the start of the input through input->read, so that the reader stands
 * right behind it, and sets artist and title when it has either. */
void bramlo_id3v2_parse(bramlo_input_t* input);

/* Whether the count bytes at bytes begin an ID3v2 tag met within the audio,
 * judged strictly so that audio is never taken for one: "ID3", a major version
 * of 2 to 4, a revision below 0xFF, no flag that the version leaves undefined
 * and four size bytes below 0x80.  The tag's whole length (header, body and a
 * version 4 footer) when they do; 0 when they do not; -1 when fewer than the
 * 10 header bytes are given and those agree with a tag header so far. */
int bramlo_id3v2_tag_length(const unsigned char* bytes, size_t count);

/* b0 * 2^21 + b1 * 2^14 + b2 * 2^7 + b3, the bytes taken as stored. */
uint32_t bramlo_id3v2_decode_synchsafe(const unsigned char* bytes);

/* 32-bit big-endian. */
uint32_t bramlo_id3v2_decode_unsafe(const unsigned char* bytes);

/* The text of an ID3v2 text frame body (the encoding byte, then the text): the
 * text up to its first terminator.  ISO-8859-1 (0) and UTF-8 (3) texts pass as
 * bytes; UTF-16 texts (1 with a byte-order mark, 2 big-endian) become UTF-8, an
 * unpaired surrogate giving U+FFFD.  Carriage returns and line feeds become
 * blanks.  An empty body gives "". */
std::string bramlo_id3v2_frame_text(const unsigned char* body, size_t size);

#endif

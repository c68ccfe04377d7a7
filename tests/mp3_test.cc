// The MPEG audio reader: headers, the frame search, VBR, trimming, refusals and stops.
#include "stream/mp3.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle.h"
#include "stream/loop.h"
#include "stream/reencode.h"
#include "support/io.h"
#include "tests/fixtures/mp3_fixture.h"
#include "tests/fixtures/mpeg_combinations.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<unsigned char>;

// Lays the same frame end to end, so that each header is followed by a matching one exactly one
// frame length later. The result's size is frame.size() * times.
bytes repeat(const bytes& frame, int times) {
  bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// One opened input with what read delivered and what was logged.
struct opened {
  // The open's own answer: 0 when opened, 1 when the input is refused as unsuitable, -1 when the
  // open fails.
  int result = 0;
  // Already closed when open_bytes returns. Its plain fields, such as bitrate, filesize and
  // bytes_read, may still be checked, but it must not be read from again.
  bramlo_input_t input{};
  // Stays empty when the open did not succeed or when read_everything was false.
  bytes delivered;
  std::string log;
};

// Writes the bytes to a temporary file, opens it, reads it to the end, and closes it if the open
// succeeded. The directory object lives until the return, so the file's path stays valid during
// the reads.
opened open_bytes(const bytes& file, bool read_everything = true) {
  bramlo_testing::temp_dir dir;
  std::string path = dir.write("in.mp3", file);
  opened o;
  bramlo_testing::log_capture log;
  o.result = bramlo_fixture_open_mp3(path, &o.input);
  if (o.result == 0 && read_everything) o.delivered = bramlo_fixture_read_all(&o.input);
  // The capture ends after the reading, so the log holds messages from both the open and the
  // reads, but none from the close.
  o.log = log.end();
  if (o.result == 0) o.input.close(&o.input);
  return o;
}

// The read end of a pipe that *writer fills with file and then closes, or -1.
int fed_pipe(const bytes& file, std::thread* writer) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  *writer = std::thread([&file, fd = fds[1]] {
    ssize_t n = 0;
    for (size_t off = 0; off < file.size(); off += n)
      if ((n = write(fd, file.data() + off, file.size() - off)) <= 0) break;
    close(fd);
  });
  return fds[0];
}

bytes lame_cbr(int rate = 44100, int channels = 2, int kbps = 128) {
  bramlo_fixture_mp3_options o;
  o.samplerate = rate;
  o.channels = channels;
  o.bitrate = kbps;
  return bramlo_fixture_mp3(o);
}

TEST(Mp3Header, DecodesFieldsAndFrameLengths) {
  const struct {
    const char* name;
    unsigned char b[4];
    int version, layer, bitrate, samplerate, channels;
    uint32_t length;
  } cases[] = {
      {"MPEG-1 III 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, 0, 3, 128, 44100, 2, 417},
      {"with padding", {0xFF, 0xFB, 0x92, 0x00}, 0, 3, 128, 44100, 2, 418},
      {"MPEG-1 I 32k 32k", {0xFF, 0xFF, 0x18, 0x00}, 0, 1, 32, 32000, 2, 48},
      {"MPEG-2 III 64k 22.05k", {0xFF, 0xF3, 0x80, 0xC0}, 1, 3, 64, 22050, 1, 208},
      {"MPEG-2.5 III index 1", {0xFF, 0xE3, 0x14, 0x00}, 2, 3, 8, 12000, 2, 48},
      {"MPEG-1 II 384k 48k", {0xFF, 0xFD, 0xE4, 0x00}, 0, 2, 384, 48000, 2, 1152},
      {"free format", {0xFF, 0xFB, 0x00, 0x00}, 0, 3, 0, 44100, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bramlo_mp3_header h;
    ASSERT_EQ(1, bramlo_mp3_parse_frame(c.b, &h));
    EXPECT_EQ(c.version, h.version);
    EXPECT_EQ(c.layer, h.layer);
    EXPECT_EQ(c.bitrate, h.bitrate);
    EXPECT_EQ(c.samplerate, h.samplerate);
    EXPECT_EQ(c.channels, h.channels);
    EXPECT_EQ(c.length, bramlo_mp3_frame_length(&h));
  }
  // Each entry differs from the accepted header FF FB 90 00 in a single byte, so a refusal can be
  // pinned on that one field. The last one lacks the upper three sync bits, which sit in the
  // second byte.
  const unsigned char refused[][4] = {
      {0xFF, 0xEB, 0x90, 0x00},  // version bits 01
      {0xFF, 0xF9, 0x90, 0x00},  // layer bits 00
      {0xFF, 0xFB, 0xF0, 0x00},  // bitrate index 15
      {0xFF, 0xFB, 0x9C, 0x00},  // sample-rate index 3
      {0xFF, 0xFB, 0x90, 0x02},  // emphasis 2
      {0xFE, 0xFB, 0x90, 0x00},  // no sync
      {0xFF, 0x1B, 0x90, 0x00},
  };
  for (const auto& b : refused) {
    bramlo_mp3_header h;
    EXPECT_EQ(0, bramlo_mp3_parse_frame(b, &h)) << std::hex << int(b[0]) << int(b[1]);
  }
}

// The reader's answers for every version, layer, bitrate index, sample-rate
// index and padding bit, written out in full, so that a change to the shared
// tables of support/mpeg.h that moves any one answer fails here.  A row holds,
// for bitrate index b and padding p at position 2b + p, the frame length, or -1
// where the header is refused.
TEST(Mp3Header, EveryCombinationDecodesAsRecorded) {
  const struct {
    uint32_t version_bits, layer_bits, rate_index;
    int length[32];
  } rows[] = {
      {0, 0, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {0, 0, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {0, 0, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {0, 0, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {0, 1, 0, {0,   0,   52,  53,  104, 105, 156, 157, 208, 209, 261, 262, 313,  314,  365, 366,
                 417, 418, 522, 523, 626, 627, 731, 732, 835, 836, 940, 941, 1044, 1045, -1,  -1}},
      {0, 1, 1, {0,   0,   48,  49,  96,  97,  144, 145, 192, 193, 240, 241, 288, 289, 336, 337,
                 384, 385, 480, 481, 576, 577, 672, 673, 768, 769, 864, 865, 960, 961, -1,  -1}},
      {0, 1, 2, {0,    0,    72,   73,   144,  145,  216,  217,  288, 289, 360,
                 361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                 1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441, -1,  -1}},
      {0, 1, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {0, 2, 0, {0,    0,    104,  105,  208,  209,  313,  314,  417,  418,  522,
                 523,  626,  627,  731,  732,  835,  836,  1044, 1045, 1253, 1254,
                 1462, 1463, 1671, 1672, 1880, 1881, 2089, 2090, -1,   -1}},
      {0, 2, 1, {0,    0,    96,   97,   192,  193,  288,  289,  384, 385,  480,
                 481,  576,  577,  672,  673,  768,  769,  960,  961, 1152, 1153,
                 1344, 1345, 1536, 1537, 1728, 1729, 1920, 1921, -1,  -1}},
      {0, 2, 2, {0,    0,    144,  145,  288,  289,  432,  433,  576,  577,  720,
                 721,  864,  865,  1008, 1009, 1152, 1153, 1440, 1441, 1728, 1729,
                 2016, 2017, 2304, 2305, 2592, 2593, 2880, 2881, -1,   -1}},
      {0, 2, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {0, 3, 0, {0,   0,   136, 140, 208, 212, 240, 244, 276, 280, 348, 352, 416,  420,  484, 488,
                 556, 560, 624, 628, 696, 700, 764, 768, 832, 836, 972, 976, 1112, 1116, -1,  -1}},
      {0, 3, 1, {0,   0,   128, 132, 192, 196, 224, 228, 256, 260, 320, 324, 384,  388,  448, 452,
                 512, 516, 576, 580, 640, 644, 704, 708, 768, 772, 896, 900, 1024, 1028, -1,  -1}},
      {0, 3, 2, {0,    0,    192,  196,  288,  292,  336,  340,  384, 388, 480,
                 484,  576,  580,  672,  676,  768,  772,  864,  868, 960, 964,
                 1056, 1060, 1152, 1156, 1344, 1348, 1536, 1540, -1,  -1}},
      {0, 3, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 0, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 0, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 0, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 0, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 1, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 1, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 1, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 1, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 2, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 2, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 2, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 2, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 3, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 3, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 3, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {1, 3, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 0, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 0, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 0, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 0, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 1, 0, {0,   0,   26,  27,  52,  53,  78,  79,  104, 105, 130, 131, 156, 157, 182, 183,
                 208, 209, 261, 262, 313, 314, 365, 366, 417, 418, 470, 471, 522, 523, -1,  -1}},
      {2, 1, 1, {0,   0,   24,  25,  48,  49,  72,  73,  96,  97,  120, 121, 144, 145, 168, 169,
                 192, 193, 240, 241, 288, 289, 336, 337, 384, 385, 432, 433, 480, 481, -1,  -1}},
      {2, 1, 2, {0,   0,   36,  37,  72,  73,  108, 109, 144, 145, 180, 181, 216, 217, 252, 253,
                 288, 289, 360, 361, 432, 433, 504, 505, 576, 577, 648, 649, 720, 721, -1,  -1}},
      {2, 1, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 2, 0, {0,   0,   52,  53,  104, 105, 156, 157, 208, 209, 261, 262, 313,  314,  365, 366,
                 417, 418, 522, 523, 626, 627, 731, 732, 835, 836, 940, 941, 1044, 1045, -1,  -1}},
      {2, 2, 1, {0,   0,   48,  49,  96,  97,  144, 145, 192, 193, 240, 241, 288, 289, 336, 337,
                 384, 385, 480, 481, 576, 577, 672, 673, 768, 769, 864, 865, 960, 961, -1,  -1}},
      {2, 2, 2, {0,    0,    72,   73,   144,  145,  216,  217,  288, 289, 360,
                 361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                 1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441, -1,  -1}},
      {2, 2, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {2, 3, 0, {0,   0,   68,  72,  104, 108, 120, 124, 136, 140, 172, 176, 208, 212, 240, 244,
                 276, 280, 312, 316, 348, 352, 380, 384, 416, 420, 484, 488, 556, 560, -1,  -1}},
      {2, 3, 1, {0,   0,   64,  68,  96,  100, 112, 116, 128, 132, 160, 164, 192, 196, 224, 228,
                 256, 260, 288, 292, 320, 324, 352, 356, 384, 388, 448, 452, 512, 516, -1,  -1}},
      {2, 3, 2, {0,   0,   96,  100, 144, 148, 168, 172, 192, 196, 240, 244, 288, 292, 336, 340,
                 384, 388, 432, 436, 480, 484, 528, 532, 576, 580, 672, 676, 768, 772, -1,  -1}},
      {2, 3, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 0, 0, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 0, 1, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 0, 2, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 0, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 1, 0, {0,   0,   104, 105, 130, 131, 156, 157, 182, 183, 208, 209, 261,  262,  313, 314,
                 365, 366, 417, 418, 522, 523, 626, 627, 731, 732, 835, 836, 1044, 1045, -1,  -1}},
      {3, 1, 1, {0,   0,   96,  97,  120, 121, 144, 145, 168, 169, 192, 193, 240, 241, 288, 289,
                 336, 337, 384, 385, 480, 481, 576, 577, 672, 673, 768, 769, 960, 961, -1,  -1}},
      {3, 1, 2, {0,   0,   144,  145,  180,  181,  216,  217,  252, 253, 288,
                 289, 360, 361,  432,  433,  504,  505,  576,  577, 720, 721,
                 864, 865, 1008, 1009, 1152, 1153, 1440, 1441, -1,  -1}},
      {3, 1, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 2, 0, {0,   0,   104, 105, 156,  157,  182,  183,  208, 209, 261,
                 262, 313, 314, 365, 366,  417,  418,  522,  523, 626, 627,
                 731, 732, 835, 836, 1044, 1045, 1253, 1254, -1,  -1}},
      {3, 2, 1, {0,   0,   96,  97,  144, 145, 168, 169, 192, 193, 240, 241, 288,  289,  336, 337,
                 384, 385, 480, 481, 576, 577, 672, 673, 768, 769, 960, 961, 1152, 1153, -1,  -1}},
      {3, 2, 2, {0,    0,    144,  145,  216,  217,  252,  253,  288, 289, 360,
                 361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                 1008, 1009, 1152, 1153, 1440, 1441, 1728, 1729, -1,  -1}},
      {3, 2, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {3, 3, 0, {0,   0,   32,  36,  68,  72,  104, 108, 136, 140, 172, 176, 208, 212, 240, 244,
                 276, 280, 312, 316, 348, 352, 380, 384, 416, 420, 452, 456, 484, 488, -1,  -1}},
      {3, 3, 1, {0,   0,   32,  36,  64,  68,  96,  100, 128, 132, 160, 164, 192, 196, 224, 228,
                 256, 260, 288, 292, 320, 324, 352, 356, 384, 388, 416, 420, 448, 452, -1,  -1}},
      {3, 3, 2, {0,   0,   48,  52,  96,  100, 144, 148, 192, 196, 240, 244, 288, 292, 336, 340,
                 384, 388, 432, 436, 480, 484, 528, 532, 576, 580, 624, 628, 672, 676, -1,  -1}},
      {3, 3, 3, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
  };
  // Four values each for version, layer and sample-rate index make 4 * 4 * 4 = 64 rows. A row lost
  // while editing the table would otherwise go unnoticed, since the loop just walks what is there.
  ASSERT_EQ(64u, sizeof rows / sizeof rows[0]);
  for (const auto& r : rows) {
    for (uint32_t at = 0; at < 32; ++at) {
      // The position carries both bitrate index and padding: 19 stands for index 9 with padding,
      // since 2 * 9 + 1 = 19.
      const uint32_t word = mpeg_combination_word(r.version_bits, r.layer_bits, r.rate_index, at);
      SCOPED_TRACE(testing::Message() << std::hex << word);
      // The parser takes the header in file order, most significant byte first, so the word is
      // split by shifts and does not depend on the host's byte order.
      const unsigned char b[4] = {
          static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
          static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
      bramlo_mp3_header h;
      // A refusal is mapped to -1 because 0 is already the length of an accepted free-format
      // header. The length is computed only after a successful parse has filled h.
      const int length =
          bramlo_mp3_parse_frame(b, &h) ? static_cast<int>(bramlo_mp3_frame_length(&h)) : -1;
      EXPECT_EQ(r.length[at], length);
    }
  }
}

TEST(Mp3Open, ConstantBitrateFilesAtEveryVersion) {
  // The rates cover all three versions: 44100 is MPEG-1, 22050 and 16000 are MPEG-2, 11025 and
  // 8000 are MPEG-2.5. Mono and stereo both occur, so the channel count has to come from the
  // header.
  const struct {
    int rate, channels, kbps;
  } cases[] = {{44100, 2, 128}, {44100, 1, 64}, {22050, 2, 64},
               {16000, 1, 32},  {11025, 2, 32}, {8000, 1, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    bytes file = lame_cbr(c.rate, c.channels, c.kbps);
    opened o = open_bytes(file);
    ASSERT_EQ(0, o.result) << o.log;
    EXPECT_EQ(BRAMLO_INPUT_MP3, o.input.type);
    EXPECT_EQ(c.rate, o.input.samplerate);
    EXPECT_EQ(c.kbps, o.input.bitrate);
    EXPECT_EQ(c.channels, o.input.channels);
    // The reader looks ahead to check frames before it accepts the stream, but those bytes must
    // still be delivered, once and unchanged.
    EXPECT_EQ(file, o.delivered);
    EXPECT_EQ(file.size(), o.input.bytes_read);
    // The encoder's output begins with a frame, so the search has to accept offset 0.
    EXPECT_EQ(std::string::npos, o.log.find("Skipped")) << o.log;
  }
}

TEST(Mp3Open, GarbageBeforeTheFirstFrameIsSkippedAndNotCounted) {
  bytes audio = lame_cbr();
  // Zeros cannot contain a sync pattern, so the search moves on to exactly offset 100.
  opened o = open_bytes(bramlo_fixture_cat({bytes(100, 0), audio}));
  ASSERT_EQ(0, o.result);
  EXPECT_NE(std::string::npos, o.log.find("DEBUG: Skipped 100 bytes of garbage before MP3\n"));
  ASSERT_FALSE(o.delivered.empty());
  EXPECT_EQ(0xFF, o.delivered[0]);
  EXPECT_EQ(audio, o.delivered);
  // bytes_read counts from the first accepted frame on; the 100 skipped bytes are left out.
  EXPECT_EQ(audio.size(), o.input.bytes_read);
}

TEST(Mp3Open, TrimsTrailingBytesAndAShortLastFrame) {
  // The arguments are version, layer, bitrate index and sample-rate index, with the version as
  // decoded: 0 is MPEG-1. Index 9 is 128 kbit/s and rate index 0 is 44.1 kHz, hence the 417 bytes.
  bytes frame = bramlo_fixture_mp3_frame(0, 3, 9, 0);  // 417 bytes
  bytes frames = repeat(frame, 20);
  // Twenty frames of 417 bytes end at 8340.
  const size_t end = frames.size();
  {
    SCOPED_TRACE("300 zeros behind the frames, garbage in front");
    opened o = open_bytes(bramlo_fixture_cat({bytes(50, 0x11), frames, bytes(300, 0)}));
    ASSERT_EQ(0, o.result);
    EXPECT_NE(std::string::npos,
              o.log.find("Trimmed file to " + std::to_string(50 + end) + " bytes"));
    // filesize is a position in the file, so it includes the garbage in front: 50 + 8340 = 8390.
    // The delivered bytes begin after that garbage and stop at this position, which drops the 300
    // zeros.
    EXPECT_EQ(50 + end, o.input.filesize);
    EXPECT_EQ(frames, o.delivered);
  }
  {
    SCOPED_TRACE("last frame 30 bytes short");
    // The last frame has 387 of its 417 bytes. It is dropped as a whole and not delivered in part,
    // so the new end is that frame's start, 8340.
    bytes cut = bramlo_fixture_cat({frames, bytes(frame.begin(), frame.end() - 30)});
    opened o = open_bytes(cut);
    ASSERT_EQ(0, o.result);
    EXPECT_NE(std::string::npos,
              o.log.find("Trimmed short frame (30 bytes missing) at offset " + std::to_string(end)))
        << o.log;
    EXPECT_EQ(end, o.input.filesize);
    EXPECT_EQ(frames, o.delivered);
  }
  {
    SCOPED_TRACE("ends with a whole frame");
    // The counterpart to the cases above: when the last frame ends exactly at the end of the file,
    // nothing may be cut and no trimming is logged.
    opened o = open_bytes(frames);
    ASSERT_EQ(0, o.result);
    EXPECT_EQ(std::string::npos, o.log.find("Trimmed"));
    EXPECT_EQ(end, o.input.filesize);
    EXPECT_EQ(frames, o.delivered);
  }
}

// Files joined from parts of other rates or bitrates keep their later parts:
// the end is trimmed behind the last whole frame of whatever kind ends the
// file, while a lone header of another kind in the junk behind it is none.
TEST(Mp3Open, JoinedFilesAreTrimmedBehindTheirLastPart) {
  const bytes first = repeat(bramlo_fixture_mp3_frame(0, 3, 9, 0), 20);    // 128 kbit/s, 44.1 kHz
  const bytes slower = repeat(bramlo_fixture_mp3_frame(1, 3, 8, 0), 20);   // 64 kbit/s, 22.05 kHz
  const bytes denser = repeat(bramlo_fixture_mp3_frame(0, 3, 11, 0), 20);  // 192 kbit/s
  const bytes lone = bramlo_fixture_mp3_frame(1, 3, 8, 0);
  const bytes junk(300, 0);
  const bytes cut(slower.begin(), slower.end() - 30);  // its last frame 30 bytes short
  const struct {
    const char* name;
    bytes file, audio;
  } cases[] = {
      {"another rate", bramlo_fixture_cat({first, slower}), bramlo_fixture_cat({first, slower})},
      {"another rate, junk behind", bramlo_fixture_cat({first, slower, junk}),
       bramlo_fixture_cat({first, slower})},
      {"another rate, last frame cut", bramlo_fixture_cat({first, cut}),
       bramlo_fixture_cat({first, bytes(slower.begin(), slower.end() - 208)})},
      {"another bitrate", bramlo_fixture_cat({first, denser}), bramlo_fixture_cat({first, denser})},
      {"another bitrate, junk behind", bramlo_fixture_cat({first, denser, junk}),
       bramlo_fixture_cat({first, denser})},
      {"a lone header in the junk", bramlo_fixture_cat({first, bytes(100, 0), lone, junk}), first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened o = open_bytes(c.file);
    ASSERT_EQ(0, o.result) << o.log;
    EXPECT_EQ(c.audio.size(), o.input.filesize) << o.log;
    EXPECT_EQ(c.audio, o.delivered);
  }
}

TEST(Mp3Open, VariableBitrateFromATagOrFromTheSecondFrame) {
  // The tag lies behind the first frame's side information, whose size depends on version and
  // channel count: 32 bytes for MPEG-1 stereo, 17 for MPEG-1 mono and MPEG-2 stereo, 9 for MPEG-2
  // mono. The four cases cover each combination.
  const struct { int rate, channels; } tagged[] = {{44100, 2}, {44100, 1}, {22050, 2}, {22050, 1}};
  for (const auto& c : tagged) {
    // Joins both values into one number for the trace: 44100 Hz stereo shows as 441002.
    SCOPED_TRACE(c.rate * 10 + c.channels);
    bramlo_fixture_mp3_options opt;
    opt.samplerate = c.rate;
    opt.channels = c.channels;
    opt.vbr = opt.vbr_tag = true;
    bytes file = bramlo_fixture_mp3(opt);
    opened o = open_bytes(file);
    ASSERT_EQ(0, o.result);
    EXPECT_NE(std::string::npos, o.log.find("DEBUG: VBR tag found\n")) << o.log;
    // A bitrate of 0 stands for variable bitrate.
    EXPECT_EQ(0, o.input.bitrate);
    EXPECT_NE(std::string::npos, o.log.find("layer III, VBR, " + std::to_string(c.rate) + " Hz"));
    // The frame that holds the tag is delivered too; it is examined but not removed.
    EXPECT_EQ(file, o.delivered);
  }
  {
    SCOPED_TRACE("constant bitrate with the encoder's Info frame");
    // Only vbr_tag is set here, so the encoder writes its information frame into a
    // constant-bitrate file. That frame must not be mistaken for a VBR tag, and the bitrate stays
    // 128.
    bramlo_fixture_mp3_options opt;
    opt.vbr_tag = true;
    opened o = open_bytes(bramlo_fixture_mp3(opt));
    ASSERT_EQ(0, o.result);
    EXPECT_EQ(128, o.input.bitrate);
  }
  {
    SCOPED_TRACE("no tag, second frame differs");
    // Bitrate index 9 is 128 kbit/s and 10 is 160. Version, layer and sample rate agree, so the
    // second frame confirms the first as real, and the differing bitrate alone decides for VBR.
    // The later frames return to 128 and do not change that.
    bytes file = bramlo_fixture_cat({bramlo_fixture_mp3_frame(0, 3, 9, 0),
                                     bramlo_fixture_mp3_frame(0, 3, 10, 0),
                                     repeat(bramlo_fixture_mp3_frame(0, 3, 9, 0), 5)});
    opened o = open_bytes(file);
    ASSERT_EQ(0, o.result);
    EXPECT_NE(std::string::npos,
              o.log.find("Bit rate of first frame (128) doesn't match second frame (160), "
                         "assuming VBR"));
    EXPECT_EQ(0, o.input.bitrate);
  }
}

TEST(Mp3Open, ExactlyTheBytesForTheTagCheckStillMeanConstantBitrate) {
  // A pipe whose first read yields just the first frame's VBR-tag bytes.
  bytes file = lame_cbr();
  std::thread writer;
  const int fd = fed_pipe(file, &writer);
  ASSERT_LE(0, fd);
  unsigned char first[40];
  ASSERT_EQ(sizeof first, io_read_fully(first, sizeof first, [&](unsigned char* at, size_t n) {
              return read(fd, at, n);
            }));
  bramlo_input_t input{};
  input.fd = fd;
  input.channels = 2;
  ASSERT_EQ(0, bramlo_mp3_open(&input, first, sizeof first));
  EXPECT_EQ(128, input.bitrate);
  EXPECT_EQ(0u, input.filesize);
  bytes rest = bramlo_fixture_read_all(&input);
  writer.join();
  EXPECT_EQ(file, rest);
  input.close(&input);
}

TEST(Mp3Open, PipeInputIsNeitherTaggedNorTrimmed) {
  bytes file = bramlo_fixture_cat({lame_cbr(), bytes(300, 0)});
  std::thread writer;
  bramlo_input_t input{};
  ASSERT_EQ(0, bramlo_fixture_open_mp3_fd(fed_pipe(file, &writer), &input));
  EXPECT_EQ(0u, input.filesize);
  EXPECT_EQ(file, bramlo_fixture_read_all(&input));
  writer.join();
  input.close(&input);
}

TEST(Mp3Open, SmallInputsLieWhollyInTheLookahead) {
  bytes frames = repeat(bramlo_fixture_mp3_frame(0, 3, 9, 0), 7);  // 2919 bytes
  bytes tag(128, ' ');
  // An ID3v1 tag is the last 128 bytes of a file and starts with "TAG"; the rest is blank filling
  // here.
  std::copy_n("TAG", 3, tag.begin());
  bytes file = bramlo_fixture_cat({bytes(5, 0), frames, tag});
  opened o = open_bytes(file);
  ASSERT_EQ(0, o.result);
  // The size is lowered by the tag, but the look-ahead is delivered whole and
  // nothing further is read.
  EXPECT_EQ(file.size() - 128, o.input.filesize);
  EXPECT_EQ(bramlo_fixture_cat({frames, tag}), o.delivered);
  // The file has 5 + 2919 + 128 = 3052 bytes. bytes_read is 3047, as the five garbage bytes are
  // not counted, and so it exceeds the lowered filesize of 2924.
  EXPECT_EQ(frames.size() + 128, o.input.bytes_read);

  // Shorter than an ID3v1 tag: no tag looked for.
  bytes tiny =
      bramlo_fixture_cat({bramlo_fixture_mp3_frame(2, 3, 1, 2), bytes{'T', 'A', 'G'}});  // 75 bytes
  // The one frame is 72 bytes long (72 * 8000 / 8000), and the three bytes behind it are too few
  // for another header. The open accepts the frame anyway, as there is no second one to check it
  // against.
  opened t = open_bytes(tiny);
  ASSERT_EQ(0, t.result);
  EXPECT_EQ(tiny.size(), t.input.filesize);
  EXPECT_EQ(tiny, t.delivered);
}

TEST(Mp3Open, RefusalsAndFailures) {
  // The Ogg signature at the start decides: the input is refused with 1 although valid MPEG frames
  // follow, and no search is made past it. An input too short for a four-byte header gets the same
  // answer.
  bytes ogg = bramlo_fixture_cat({bytes{'O', 'g', 'g', 'S'}, lame_cbr()});
  EXPECT_EQ(1, open_bytes(ogg).result);
  EXPECT_EQ(1, open_bytes(bytes{0xFF, 0xFB, 0x90}).result);

  // Blanks hold no sync pattern, so the search runs through to the end of the input and fails with
  // -1, not with the 1 of a refusal.
  opened none = open_bytes(bytes(10000, 0x20));
  EXPECT_EQ(-1, none.result);

  // Free-format headers are skipped like garbage, also as the last position.
  bytes frames = repeat(bramlo_fixture_mp3_frame(0, 3, 9, 0), 12);
  bytes free_format = {0xFF, 0xFB, 0x00, 0x00};
  // A free-format header has length 0, so the position of the next frame cannot be worked out from
  // it and the frame cannot be confirmed. The search passes over its four bytes to the first
  // ordinary frame.
  opened skipped = open_bytes(bramlo_fixture_cat({free_format, frames}));
  ASSERT_EQ(0, skipped.result);
  EXPECT_NE(std::string::npos, skipped.log.find("Skipped 4 bytes"));
  EXPECT_EQ(frames, skipped.delivered);

  bramlo_input_t input{};
  // With no first bytes at all the open fails with -1, unlike the three-byte input above, which
  // gets 1.
  EXPECT_EQ(-1, bramlo_mp3_open(&input, nullptr, 0));
}

TEST(Mp3Open, BadSecondFrameIsGarbage) {
  // A lone header whose "next frame" does not match, before the real stream.
  bytes fake = bramlo_fixture_mp3_frame(1, 3, 8, 0);  // MPEG-2 64k, 208 bytes
  bytes frames = repeat(bramlo_fixture_mp3_frame(0, 3, 9, 0), 10);
  // The header at 0 is valid and points to offset 208, where the first real frame starts. That one
  // is MPEG-1 and the first is MPEG-2, so they cannot belong to one stream, and the 208 bytes are
  // dropped.
  opened o = open_bytes(bramlo_fixture_cat({fake, frames}));
  ASSERT_EQ(0, o.result);
  EXPECT_NE(std::string::npos, o.log.find("Bad frame at offset 0")) << o.log;
  EXPECT_EQ(frames, o.delivered);

  // The offset is the frame's own in the file, also behind a tag and after
  // the look-ahead has been refilled.
  bytes id3 = bramlo_fixture_cat({bytes{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20}, bytes(20, 0)});
  // The ID3v2 header takes 10 bytes and announces 20 more, which puts the fake frame at offset 30.
  opened tagged = open_bytes(bramlo_fixture_cat({id3, fake, frames}));
  ASSERT_EQ(0, tagged.result);
  EXPECT_NE(std::string::npos, tagged.log.find("Bad frame at offset 30\n")) << tagged.log;
  EXPECT_EQ(frames, tagged.delivered);
  opened later = open_bytes(bramlo_fixture_cat({bytes(5000, 0), fake, frames}));
  ASSERT_EQ(0, later.result);
  EXPECT_NE(std::string::npos, later.log.find("Bad frame at offset 5000\n")) << later.log;
}

// In a child process with the program's own handlers, which do not restart
// system calls: a hang-up (log rotation) during a read is retried, SIGINT is
// not, so that the program can shut down.
int interrupted_reads() {
  bramlo_signals_setup();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    usleep(50000);
    pthread_kill(reader, SIGHUP);
    usleep(50000);
    if (write(fds[1], "abc", 3) != 3) return;
    usleep(50000);
    pthread_kill(reader, SIGINT);
  });
  char buffer[8];
  ssize_t first = bramlo_mp3_read_fd(fds[0], buffer, sizeof buffer);
  ssize_t second = bramlo_mp3_read_fd(fds[0], buffer, sizeof buffer);
  int error = errno;
  writer.join();
  return first == 3 && second == -1 && error == EINTR ? 7 : 1;
}

TEST(Mp3Read, InterruptedReadsAreRetriedUnlessShuttingDown) {
  // The handlers and the stop check are process-wide, so they are set in a child and do not reach
  // other tests. _exit ends it without running exit handlers, and 7 cannot be confused with an
  // ordinary exit of 0.
  EXPECT_EXIT(_exit(interrupted_reads()), ::testing::ExitedWithCode(7), "");
}

// In a child, which keeps the program's handlers and the pending SIGTERM to
// itself: while SIGINT or SIGTERM waits, the reader reads no more, so that an
// input that never ends cannot hold the open, a frame accepted on the
// look-ahead alone is not taken either, and a tag that a refused read cuts
// short logs nothing.  Returns 7, or 10 + the failing case.
int open_while_stopping() {
  bramlo_signals_setup();
  if (::raise(SIGTERM) != 0) return 1;
  bramlo_testing::temp_dir dir;
  const bytes sound = lame_cbr();
  bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x40, 0};  // 8192 bytes of a "PRIV" frame
  const bytes frame = {'P', 'R', 'I', 'V', 0, 0, 0x1F, 0xF6, 0, 0};
  tag = bramlo_fixture_cat({tag, frame, bytes(8182, 0), sound});
  const std::string paths[] = {"/dev/zero", dir.write("tagged.mp3", tag),
                               dir.write("plain.mp3", sound)};
  for (int i = 0; i < 3; ++i) {
    bramlo_input_t input{};
    bramlo_testing::log_capture capture;
    int result = bramlo_fixture_open_mp3(paths[i], &input);
    std::string log = "\n" + capture.end();
    if (result != -1 || log.find("\nError") != std::string::npos) return 10 + i;
  }
  return 7;
}

TEST(Mp3Open, AStopRequestFailsTheOpenWithoutAWord) {
  EXPECT_EXIT(_exit(open_while_stopping()), ::testing::ExitedWithCode(7), "");
}

TEST(Mp3Read, ReadpcmDecodesTheWholeTrack) {
  // 22050 Hz is MPEG-2, where a layer III frame decodes to 576 samples per channel; MPEG-1 would
  // give 1152.
  bytes file = lame_cbr(22050, 1, 32);
  bramlo_testing::temp_dir dir;
  bramlo_input_t input{};
  ASSERT_EQ(0, bramlo_fixture_open_mp3(dir.write("a.mp3", file), &input));
  bramlo_reencode_reset(&input);
  static int16_t left[kBramloPcmSamples], right[kBramloPcmSamples];
  // Counts samples per channel, not bytes: readpcm is given a limit in bytes but returns how many
  // samples it put into each of left and right.
  long total = 0;
  int n;
  while ((n = input.readpcm(&input, kBramloPcmBytes, left, right)) > 0) total += n;
  // The loop ends on 0 as well as on a negative result; only 0 is the regular end of the track.
  EXPECT_EQ(0, n);
  // Each frame in the file must contribute its full 576 samples, so none may be lost at the start
  // of decoding or left behind at the end.
  EXPECT_EQ(static_cast<long>(bramlo_fixture_frame_lengths(file).size()) * 576, total);
  // bytes_read counts the encoded bytes taken from the file, also when the caller receives decoded
  // samples.
  EXPECT_EQ(file.size(), input.bytes_read);
  input.close(&input);
}

// Compares byte strings without printing them.
::testing::AssertionResult same_bytes(const bytes& expected, const bytes& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  return ::testing::AssertionFailure()
         << "expected " << expected.size() << " bytes, got " << actual.size()
         << ", first difference at " << diff.first - expected.begin();
}

// Everything read delivers in reads of count bytes; fails the test when a read
// delivers more than asked for, or fails.
bytes read_in_pieces(bramlo_input_t* input, int count) {
  bytes out(static_cast<size_t>(count));
  size_t at = 0;
  int n;
  while ((n = input->read(input, out.data() + at, count)) > 0) {
    EXPECT_LE(n, count);
    at += static_cast<size_t>(n);
    out.resize(at + static_cast<size_t>(count));
  }
  EXPECT_EQ(0, n);
  out.resize(at);
  return out;
}

bytes id3v1_block() {
  bytes tag(128, 0);
  std::copy_n("TAGFirst Title", 14, tag.begin());
  tag[127] = 0xFF;  // no genre
  return tag;
}

// A short tone of the same format as lame_cbr's, its levels telling it apart.
bytes lame_short(double seconds, int level) {
  bramlo_fixture_mp3_options o;
  o.seconds = seconds;
  o.left_level = o.right_level = level;
  return bramlo_fixture_mp3(o);
}

// A tag that stands where the first file's frames end, or behind its ID3v1
// block, is dropped whole however the reads cut it, also when it begins in the
// look-ahead, while the bytes outside frames before it pass as they did.
// bytes_read counts the tag as read input.
TEST(Mp3Read, ATagBetweenJoinedFilesIsDropped) {
  const bytes b = lame_short(0.5, 3000);
  const struct {
    const char* name;
    double first_seconds;
    int major;
    bool footer;
    bool v1_between;
  } cases[] = {
      {"version 3 where the frames end", 0.5, 3, false, false},
      {"version 4 with a footer", 0.5, 4, true, false},
      {"version 4 behind the first file's ID3v1 block", 0.5, 4, false, true},
      {"version 2 within the look-ahead, behind an ID3v1 block", 0.05, 2, false, true},
      {"version 3 within the look-ahead", 0.05, 3, false, false},
  };
  const int read_sizes[] = {4096, 4090, 1000, 10, 9, 1};
  for (const auto& c : cases) {
    const bytes a = lame_short(c.first_seconds, 8000);
    const bytes between = c.v1_between ? id3v1_block() : bytes();
    const bytes file =
        bramlo_fixture_cat({a, between, bramlo_fixture_joined_tag(c.major, c.footer, 10000), b});
    bramlo_testing::temp_dir dir;
    const std::string path = dir.write("joined.mp3", file);
    for (int size : read_sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << size);
      bramlo_input_t input{};
      ASSERT_EQ(0, bramlo_fixture_open_mp3(path, &input));
      EXPECT_TRUE(same_bytes(bramlo_fixture_cat({a, between, b}), read_in_pieces(&input, size)));
      EXPECT_EQ(file.size(), input.bytes_read);
      input.close(&input);
    }
  }
}

TEST(Mp3Read, TagHeaderLikeBytesThatAreNoTagAreKept) {
  const bytes a = lame_cbr();
  const bytes b = lame_cbr();
  const bytes tag_head = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x10, 0};
  {
    SCOPED_TRACE("within a frame");
    bytes file = bramlo_fixture_cat({a, b});
    const size_t first = bramlo_fixture_frame_lengths(a)[0];
    std::copy(tag_head.begin(), tag_head.end(), file.begin() + static_cast<long>(first + 40));
    std::copy(tag_head.begin(), tag_head.end(), file.begin() + static_cast<long>(a.size() + 4));
    opened o = open_bytes(file);
    ASSERT_EQ(0, o.result);
    EXPECT_TRUE(same_bytes(file, o.delivered));
  }
  const struct {
    const char* name;
    size_t at;
    unsigned char value;
  } broken[] = {
      {"major version 5", 3, 5},           {"major version 1", 3, 1}, {"revision 0xFF", 4, 0xFF},
      {"flag 0x10 in version 3", 5, 0x10}, {"flag 0x01", 5, 0x01},    {"size byte 0x80", 6, 0x80},
      {"last size byte 0x80", 9, 0x80},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    bytes not_a_tag = tag_head;
    not_a_tag[c.at] = c.value;
    const bytes file = bramlo_fixture_cat({a, not_a_tag, b});
    opened o = open_bytes(file);
    ASSERT_EQ(0, o.result);
    EXPECT_TRUE(same_bytes(file, o.delivered));
  }
}

// A tag that claims more than the (trimmed) file holds ends the audio: the
// reads end, on a file and on a pipe.
TEST(Mp3Read, ATagRunningPastTheEndEndsTheAudio) {
  const bytes a = lame_cbr();
  bytes tag = bramlo_fixture_joined_tag(3, false, 5000);
  tag[6] = 0x7F;  // some 256 MiB
  const bytes file = bramlo_fixture_cat({a, tag, lame_cbr()});
  opened o = open_bytes(file);
  ASSERT_EQ(0, o.result);
  EXPECT_TRUE(same_bytes(a, o.delivered));

  std::thread writer;
  bramlo_input_t input{};
  ASSERT_EQ(0, bramlo_fixture_open_mp3_fd(fed_pipe(file, &writer), &input));
  EXPECT_TRUE(same_bytes(a, bramlo_fixture_read_all(&input)));
  EXPECT_EQ(file.size(), input.bytes_read);
  writer.join();
  input.close(&input);
}

}  // namespace

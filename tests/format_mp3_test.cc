// The MP3 format plug-in: header decoding, the frame scanner and timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/skrel_internal.h"
#include "tests/fixtures/mpeg_combinations.h"
#include "tests/fixtures/skrel_fixtures.h"

namespace {

// Runs the scanner over pieces and keeps what it forwarded.
struct scanner {
  // Starts zeroed, which is the scanner's state before any input. It carries partial headers and
  // unfinished frames from one feed to the next, so each independent stream needs a fresh scanner
  // object.
  skrel_mp3_state state = {};
  // Microseconds of audio credited so far. It keeps adding up over successive feeds and is never
  // reset here.
  uint64_t senttime = 0;
  std::string forwarded;
  // Length of each forward call in order, so runs.size() tells how many separate forwards the scan
  // made, which the joined string cannot show.
  std::vector<size_t> runs;

  // Static because skrel_mp3_scan is given a plain callback plus a context pointer. The context
  // must be the scanner that feed passes as this, or the cast is invalid. The data is copied into
  // forwarded, and returning SKREL_OK lets the scan go on to later runs.
  static int forward(void* context, const unsigned char* data, size_t len) {
    auto* self = static_cast<scanner*>(context);
    self->forwarded.append(reinterpret_cast<const char*>(data), len);
    self->runs.push_back(len);
    return SKREL_OK;
  }
  // May be called repeatedly with consecutive pieces of one stream. The same state and senttime go
  // in each time, so the results are running totals and not per-call figures.
  int feed(const std::string& bytes) {
    return skrel_mp3_scan(&state, bytes_of(bytes), bytes.size(), forward, this, &senttime);
  }
};

TEST(SkrelMp3Header, DecodesFieldsAndFrameSizes) {
  const struct {
    uint32_t word;
    // version is the decoded number, 0 for MPEG-1, 1 for MPEG-2 and 2 for MPEG-2.5, not the raw
    // header bits. bitrate is in kbit/s, samplerate in Hz and framesize in bytes.
    int version, bitrate, samplerate, samples, framesize, channels;
  } cases[] = {
      {0xFFFB9000, 0, 128, 44100, 1152, 417, 2},   // MPEG-1 128 kbit/s 44.1 kHz
      {0xFFFB9200, 0, 128, 44100, 1152, 418, 2},   // padded
      {0xFFFBE8C0, 0, 320, 32000, 1152, 1440, 1},  // 320 kbit/s 32 kHz, single channel
      {0xFFF38000, 1, 64, 22050, 576, 208, 2},     // MPEG-2 64 kbit/s 22.05 kHz
      {0xFFE31800, 2, 8, 8000, 576, 72, 2},        // MPEG-2.5 8 kbit/s 8 kHz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    skrel_mp3_header h;
    // An accepted header also fills h, so the field checks below read what this call decoded.
    EXPECT_EQ(1, skrel_mp3_check_header(c.word, &h));
    // The layer is counted from zero, so 2 means Layer III. It is the same for each row because
    // the check accepts no other layer.
    EXPECT_EQ(2, h.layer);
    EXPECT_EQ(c.version, h.version);
    EXPECT_EQ(c.bitrate, h.bitrate);
    EXPECT_EQ(c.samplerate, h.samplerate);
    EXPECT_EQ(c.samples, h.samples);
    EXPECT_EQ(c.framesize, h.framesize);
    EXPECT_EQ(c.channels, h.channels);
    // The parser reports the frame size as its return value as well as in the struct. Note that
    // its arguments come in the opposite order to those of skrel_mp3_check_header.
    EXPECT_EQ(c.framesize, skrel_mp3_parse_header(&h, c.word));
  }
  skrel_mp3_header h;
  // The parser is called directly because the check refuses rate index 3. In 0xFFFA9C0F the byte
  // FA has its lowest bit clear, which in MPEG audio means a CRC follows, so error_protection is
  // the inverse of that bit. 9C holds bitrate index 9 and rate index 3, and the low two bits of 0F
  // are the emphasis.
  skrel_mp3_parse_header(&h, 0xFFFA9C0F);  // CRC follows, rate index 3, emphasis 3
  EXPECT_EQ(1, h.error_protection);
  EXPECT_EQ(3, h.samplerate_index);
  EXPECT_EQ(3, h.emphasis);
  EXPECT_EQ(0, h.samplerate);
  // With no sample rate there is nothing to divide by, and the return value is the sample count,
  // 1152, instead of a byte size. A positive result from the parser is therefore no proof of a
  // usable frame; the check has to decide that.
  EXPECT_EQ(1152, skrel_mp3_parse_header(&h, 0xFFFB9C00));  // no rate: the samples
}

// Apart from the all-zero word, each row is the accepted header 0xFFFB9000 with one field changed,
// so a refusal can be traced to that field. For example FB to FD changes just the layer bits, and
// 90 to F0 just the bitrate index.
TEST(SkrelMp3Header, RefusesAllButLayerThreeWithRateAndBitrate) {
  const struct {
    const char* what;
    uint32_t word;
  } cases[] = {
      {"layer I", 0xFFFF9000},     {"layer II", 0xFFFD9000},   {"reserved layer", 0xFFF99000},
      {"free format", 0xFFFB0000}, {"bitrate 15", 0xFFFBF000}, {"rate index 3", 0xFFFB9C00},
      {"no sync", 0xFF1B9000},     {"zero", 0x00000000},       {"reserved version", 0xFFEB9000},
  };
  for (const auto& c : cases) {
    skrel_mp3_header h;
    // The label is printed on failure because the loop goes on after a mismatch and the rows share
    // this one line.
    EXPECT_EQ(0, skrel_mp3_check_header(c.word, &h)) << c.what;
  }
}

// The decoder's answers for every version, layer, bitrate index, sample-rate
// index and padding bit, written out in full, so that a change to the shared
// tables of support/mpeg.h that moves any one answer fails here.  A row holds,
// for bitrate index b and padding p at position 2b + p, the check's verdict (a
// bit of accepted) and what skrel_mp3_parse_header gives.
TEST(SkrelMp3Header, EveryCombinationDecodesAsRecorded) {
  // These are raw header bits, unlike the decoded version and layer: version bits 3, 2 and 0 are
  // MPEG-1, MPEG-2 and MPEG-2.5 and 1 is reserved, while layer bits 1 mean Layer III. The accepted
  // mask 0x3ffffffc has bits 2 to 29 set, that is bitrate indexes 1 to 14 with and without
  // padding. It appears in just the nine rows with layer bits 1, a version that is not reserved
  // and a rate index below 3.
  const struct {
    uint32_t version_bits, layer_bits, rate_index, accepted;
    // Recorded for refused words too, since the parser computes a value regardless of the check.
    // Example: version bits 3, layer bits 1, rate index 0, bitrate index 9 without padding sits at
    // position 2 * 9 + 0 = 18 and holds 417, with the padded 418 next to it. Bitrate indexes 0 and
    // 15 have no bitrate, leaving just the padding, 0 or 1. Rate index 3 gives the sample count
    // throughout.
    int parsed[32];
  } rows[] = {
      {0, 0, 0, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {0, 0, 1, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {0, 0, 2, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {0, 0, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {0, 1, 0, 0x3ffffffc, {0,   1,   52,  53,  104, 105, 156,  157,  208, 209, 261,
                             262, 313, 314, 365, 366, 417, 418,  522,  523, 626, 627,
                             731, 732, 835, 836, 940, 941, 1044, 1045, 0,   1}},
      {0, 1, 1, 0x3ffffffc, {0,   1,   48,  49,  96,  97,  144, 145, 192, 193, 240,
                             241, 288, 289, 336, 337, 384, 385, 480, 481, 576, 577,
                             672, 673, 768, 769, 864, 865, 960, 961, 0,   1}},
      {0, 1, 2, 0x3ffffffc, {0,    1,    72,   73,   144,  145,  216,  217,  288, 289, 360,
                             361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                             1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441, 0,   1}},
      {0, 1, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {0, 2, 0, 0x00000000, {0,   1,   52,  53,  104, 105, 156,  157,  208, 209, 261,
                             262, 313, 314, 365, 366, 417, 418,  522,  523, 626, 627,
                             731, 732, 835, 836, 940, 941, 1044, 1045, 0,   1}},
      {0, 2, 1, 0x00000000, {0,   1,   48,  49,  96,  97,  144, 145, 192, 193, 240,
                             241, 288, 289, 336, 337, 384, 385, 480, 481, 576, 577,
                             672, 673, 768, 769, 864, 865, 960, 961, 0,   1}},
      {0, 2, 2, 0x00000000, {0,    1,    72,   73,   144,  145,  216,  217,  288, 289, 360,
                             361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                             1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441, 0,   1}},
      {0, 2, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {0, 3, 0, 0x00000000, {0,    1,    208,  209,  313,  314,  365,  366,  417, 418,  522,
                             523,  626,  627,  731,  732,  835,  836,  940,  941, 1044, 1045,
                             1149, 1150, 1253, 1254, 1462, 1463, 1671, 1672, 0,   1}},
      {0, 3, 1, 0x00000000, {0,    1,    192,  193,  288,  289,  336,  337,  384, 385, 480,
                             481,  576,  577,  672,  673,  768,  769,  864,  865, 960, 961,
                             1056, 1057, 1152, 1153, 1344, 1345, 1536, 1537, 0,   1}},
      {0, 3, 2, 0x00000000, {0,    1,    288,  289,  432,  433,  504,  505,  576,  577,  720,
                             721,  864,  865,  1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441,
                             1584, 1585, 1728, 1729, 2016, 2017, 2304, 2305, 0,    1}},
      {0, 3, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {1, 0, 0, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {1, 0, 1, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {1, 0, 2, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {1, 0, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {1, 1, 0, 0x00000000, {0,   1,   52,  53,  104, 105, 156,  157,  208, 209, 261,
                             262, 313, 314, 365, 366, 417, 418,  522,  523, 626, 627,
                             731, 732, 835, 836, 940, 941, 1044, 1045, 0,   1}},
      {1, 1, 1, 0x00000000, {0,   1,   48,  49,  96,  97,  144, 145, 192, 193, 240,
                             241, 288, 289, 336, 337, 384, 385, 480, 481, 576, 577,
                             672, 673, 768, 769, 864, 865, 960, 961, 0,   1}},
      {1, 1, 2, 0x00000000, {0,    1,    72,   73,   144,  145,  216,  217,  288, 289, 360,
                             361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                             1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441, 0,   1}},
      {1, 1, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {1, 2, 0, 0x00000000, {0,   1,   52,  53,  104, 105, 156,  157,  208, 209, 261,
                             262, 313, 314, 365, 366, 417, 418,  522,  523, 626, 627,
                             731, 732, 835, 836, 940, 941, 1044, 1045, 0,   1}},
      {1, 2, 1, 0x00000000, {0,   1,   48,  49,  96,  97,  144, 145, 192, 193, 240,
                             241, 288, 289, 336, 337, 384, 385, 480, 481, 576, 577,
                             672, 673, 768, 769, 864, 865, 960, 961, 0,   1}},
      {1, 2, 2, 0x00000000, {0,    1,    72,   73,   144,  145,  216,  217,  288, 289, 360,
                             361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                             1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441, 0,   1}},
      {1, 2, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {1, 3, 0, 0x00000000, {0,    1,    208,  209,  313,  314,  365,  366,  417, 418,  522,
                             523,  626,  627,  731,  732,  835,  836,  940,  941, 1044, 1045,
                             1149, 1150, 1253, 1254, 1462, 1463, 1671, 1672, 0,   1}},
      {1, 3, 1, 0x00000000, {0,    1,    192,  193,  288,  289,  336,  337,  384, 385, 480,
                             481,  576,  577,  672,  673,  768,  769,  864,  865, 960, 961,
                             1056, 1057, 1152, 1153, 1344, 1345, 1536, 1537, 0,   1}},
      {1, 3, 2, 0x00000000, {0,    1,    288,  289,  432,  433,  504,  505,  576,  577,  720,
                             721,  864,  865,  1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441,
                             1584, 1585, 1728, 1729, 2016, 2017, 2304, 2305, 0,    1}},
      {1, 3, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {2, 0, 0, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {2, 0, 1, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {2, 0, 2, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {2, 0, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {2, 1, 0, 0x3ffffffc, {0,   1,   26,  27,  52,  53,  78,  79,  104, 105, 130,
                             131, 156, 157, 182, 183, 208, 209, 261, 262, 313, 314,
                             365, 366, 417, 418, 470, 471, 522, 523, 0,   1}},
      {2, 1, 1, 0x3ffffffc, {0,   1,   24,  25,  48,  49,  72,  73,  96,  97,  120,
                             121, 144, 145, 168, 169, 192, 193, 240, 241, 288, 289,
                             336, 337, 384, 385, 432, 433, 480, 481, 0,   1}},
      {2, 1, 2, 0x3ffffffc, {0,   1,   36,  37,  72,  73,  108, 109, 144, 145, 180,
                             181, 216, 217, 252, 253, 288, 289, 360, 361, 432, 433,
                             504, 505, 576, 577, 648, 649, 720, 721, 0,   1}},
      {2, 1, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {2, 2, 0, 0x00000000, {0,   1,   26,  27,  52,  53,  78,  79,  104, 105, 130,
                             131, 156, 157, 182, 183, 208, 209, 261, 262, 313, 314,
                             365, 366, 417, 418, 470, 471, 522, 523, 0,   1}},
      {2, 2, 1, 0x00000000, {0,   1,   24,  25,  48,  49,  72,  73,  96,  97,  120,
                             121, 144, 145, 168, 169, 192, 193, 240, 241, 288, 289,
                             336, 337, 384, 385, 432, 433, 480, 481, 0,   1}},
      {2, 2, 2, 0x00000000, {0,   1,   36,  37,  72,  73,  108, 109, 144, 145, 180,
                             181, 216, 217, 252, 253, 288, 289, 360, 361, 432, 433,
                             504, 505, 576, 577, 648, 649, 720, 721, 0,   1}},
      {2, 2, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {2, 3, 0, 0x00000000, {0,   1,   104, 105, 156, 157, 182, 183, 208, 209, 261,
                             262, 313, 314, 365, 366, 417, 418, 470, 471, 522, 523,
                             574, 575, 626, 627, 731, 732, 835, 836, 0,   1}},
      {2, 3, 1, 0x00000000, {0,   1,   96,  97,  144, 145, 168, 169, 192, 193, 240,
                             241, 288, 289, 336, 337, 384, 385, 432, 433, 480, 481,
                             528, 529, 576, 577, 672, 673, 768, 769, 0,   1}},
      {2, 3, 2, 0x00000000, {0,   1,   144, 145, 216,  217,  252,  253,  288, 289, 360,
                             361, 432, 433, 504, 505,  576,  577,  648,  649, 720, 721,
                             792, 793, 864, 865, 1008, 1009, 1152, 1153, 0,   1}},
      {2, 3, 3, 0x00000000, {576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576, 576,
                             576, 576, 576, 576, 576, 576, 576, 576, 576, 576}},
      {3, 0, 0, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {3, 0, 1, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {3, 0, 2, 0x00000000, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1,
                             0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {3, 0, 3, 0x00000000, {1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152}},
      {3, 1, 0, 0x3ffffffc, {0,   1,   104, 105, 130, 131, 156,  157,  182, 183, 208,
                             209, 261, 262, 313, 314, 365, 366,  417,  418, 522, 523,
                             626, 627, 731, 732, 835, 836, 1044, 1045, 0,   1}},
      {3, 1, 1, 0x3ffffffc, {0,   1,   96,  97,  120, 121, 144, 145, 168, 169, 192,
                             193, 240, 241, 288, 289, 336, 337, 384, 385, 480, 481,
                             576, 577, 672, 673, 768, 769, 960, 961, 0,   1}},
      {3, 1, 2, 0x3ffffffc, {0,   1,   144,  145,  180,  181,  216,  217,  252, 253, 288,
                             289, 360, 361,  432,  433,  504,  505,  576,  577, 720, 721,
                             864, 865, 1008, 1009, 1152, 1153, 1440, 1441, 0,   1}},
      {3, 1, 3, 0x00000000, {1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152}},
      {3, 2, 0, 0x00000000, {0,   1,   104, 105, 156,  157,  182,  183,  208, 209, 261,
                             262, 313, 314, 365, 366,  417,  418,  522,  523, 626, 627,
                             731, 732, 835, 836, 1044, 1045, 1253, 1254, 0,   1}},
      {3, 2, 1, 0x00000000, {0,   1,   96,  97,  144, 145, 168,  169,  192, 193, 240,
                             241, 288, 289, 336, 337, 384, 385,  480,  481, 576, 577,
                             672, 673, 768, 769, 960, 961, 1152, 1153, 0,   1}},
      {3, 2, 2, 0x00000000, {0,    1,    144,  145,  216,  217,  252,  253,  288, 289, 360,
                             361,  432,  433,  504,  505,  576,  577,  720,  721, 864, 865,
                             1008, 1009, 1152, 1153, 1440, 1441, 1728, 1729, 0,   1}},
      {3, 2, 3, 0x00000000, {1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152}},
      {3, 3, 0, 0x00000000, {0,    1,    104,  105,  208,  209,  313,  314,  417, 418,  522,
                             523,  626,  627,  731,  732,  835,  836,  940,  941, 1044, 1045,
                             1149, 1150, 1253, 1254, 1358, 1359, 1462, 1463, 0,   1}},
      {3, 3, 1, 0x00000000, {0,    1,    96,   97,   192,  193,  288,  289,  384, 385, 480,
                             481,  576,  577,  672,  673,  768,  769,  864,  865, 960, 961,
                             1056, 1057, 1152, 1153, 1248, 1249, 1344, 1345, 0,   1}},
      {3, 3, 2, 0x00000000, {0,    1,    144,  145,  288,  289,  432,  433,  576,  577,  720,
                             721,  864,  865,  1008, 1009, 1152, 1153, 1296, 1297, 1440, 1441,
                             1584, 1585, 1728, 1729, 1872, 1873, 2016, 2017, 0,    1}},
      {3, 3, 3, 0x00000000, {1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152,
                             1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152, 1152}},
  };
  // Four versions, four layers and four rate indexes make 64 rows. The array takes its length from
  // the initializer, so without this line a deleted row would go unnoticed and its 32 words would
  // simply not be tested.
  ASSERT_EQ(64u, sizeof rows / sizeof rows[0]);
  for (const auto& r : rows) {
    // Runs over bitrate index and padding together: at / 2 is the index and at % 2 the padding
    // bit, in the same order as the columns of parsed and the bits of accepted.
    for (uint32_t at = 0; at < 32; ++at) {
      const uint32_t word = mpeg_combination_word(r.version_bits, r.layer_bits, r.rate_index, at);
      // Puts the header word in hex into the message of any failure below, which is what
      // identifies one combination among the 2048 tried.
      SCOPED_TRACE(testing::Message() << std::hex << word);
      skrel_mp3_header h;
      EXPECT_EQ(r.parsed[at], skrel_mp3_parse_header(&h, word));
      // The shift binds tighter than the mask, so this reads (accepted >> at) & 1. accepted is
      // unsigned, which keeps the shift well defined up to at = 31, and the cast makes both sides
      // of the comparison int.
      EXPECT_EQ(static_cast<int>(r.accepted >> at & 1), skrel_mp3_check_header(word, &h));
    }
  }
}

// A duration is samples * 1000000 / rate in whole microseconds. 1152 / 44100 s is 26122.449 us and
// yields 26122. 576 samples at 22050 Hz last exactly as long, since both numbers are halved.
TEST(SkrelMp3Timing, FrameDurations) {
  EXPECT_EQ(26122u, skrel_mp3_frame_us(1152, 44100));
  EXPECT_EQ(24000u, skrel_mp3_frame_us(1152, 48000));
  EXPECT_EQ(26122u, skrel_mp3_frame_us(576, 22050));
  EXPECT_EQ(36000u, skrel_mp3_frame_us(1152, 32000));
  EXPECT_EQ(72000u, skrel_mp3_frame_us(576, 8000));
  scanner s;
  EXPECT_EQ(SKREL_OK, s.feed(mp3_frames(100)));
  // The fraction is lost per frame, not once for the total: 100 * 26122 = 2612200, whereas 100
  // frames really last about 2612245 us. Rounding the sum instead would change this value.
  EXPECT_EQ(2612200u, s.senttime);
  EXPECT_EQ(100u, s.state.frames);
  // Adjacent frames are joined, so the callback is not invoked once per frame.
  EXPECT_EQ(1u, s.runs.size());  // one forward for the whole run
}

TEST(SkrelMp3Scan, DropsBytesOutsideFrames) {
  std::string frames = mp3_frames(3);
  // Built by length because the body is zero bytes, which would end a plain string literal. The
  // zeros also contain no further 0xFF, so the one candidate header in this block is the Layer II
  // one set below.
  std::string layer2(417, '\0');
  layer2[0] = '\xFF';
  layer2[1] = '\xFD';
  layer2[2] = '\x90';
  scanner s;
  // The junk ends in FF FB right before a real frame that starts with a sync of its own. Read at
  // the false start, the third byte is 0xFF, whose bitrate index 15 is refused. The scanner must
  // then move on by one byte; skipping the four bytes it looked at would lose the first real
  // frame.
  EXPECT_EQ(SKREL_OK, s.feed("ID3 tag and junk \xFF\xFB" + frames + layer2 + frames));
  EXPECT_EQ(frames + frames, s.forwarded);
  // The dropped block lies between the two groups of three, and a forward covers contiguous input,
  // so each group gets its own call.
  EXPECT_EQ(2u, s.runs.size());
  // Six frames are credited and the Layer II block adds no time.
  EXPECT_EQ(6u * 26122u, s.senttime);
}

// A header with the reserved version bits would claim a 961-byte frame; its
// bytes are dropped like any others outside frames.
TEST(SkrelMp3Scan, ReservedVersionHeaderIsNotAFrame) {
  std::string frames = mp3_frames(2);
  // Four header bytes and 957 fillers make exactly the 961 bytes the header claims. If the scanner
  // took it for a frame, the whole block would be forwarded and the next real frame would still
  // line up, so the mistake would show up as extra output.
  std::string reserved = "\xFF\xEB\xE7\xF6" + std::string(957, 'r');
  skrel_mp3_header h;
  // Establishes the premise: E7 holds bitrate index 14, rate index 1 and the padding bit, giving
  // 960 + 1. It is an ASSERT because the test would prove nothing if the parser did not see a
  // plausible size here.
  ASSERT_EQ(961, skrel_mp3_parse_header(&h, 0xFFEBE7F6));
  scanner s;
  EXPECT_EQ(SKREL_OK, s.feed(frames + reserved + frames));
  EXPECT_EQ(frames + frames, s.forwarded);
  EXPECT_EQ(4u * 26122u, s.senttime);
}

TEST(SkrelMp3Scan, HeaderSplitAcrossCalls) {
  std::string frame = mp3_frame();
  scanner s;
  // Two bytes cannot be judged as a header yet. They are neither forwarded nor dropped but kept in
  // the state, and held counts them.
  EXPECT_EQ(SKREL_OK, s.feed(frame.substr(0, 2)));
  EXPECT_EQ("", s.forwarded);
  EXPECT_EQ(2, s.state.held);
  // The first piece was a temporary string that no longer exists, so the two held bytes have to
  // come from the state itself. They must go out ahead of the new data for the frame to come out
  // whole.
  EXPECT_EQ(SKREL_OK, s.feed(frame.substr(2)));
  EXPECT_EQ(frame, s.forwarded);
  EXPECT_EQ(26122u, s.senttime);

  // Three bytes is the longest possible incomplete header, as the fourth would complete it. This
  // is the upper limit of what has to be held.
  scanner three;
  EXPECT_EQ(SKREL_OK, three.feed(frame.substr(0, 3)));
  EXPECT_EQ("", three.forwarded);
  EXPECT_EQ(3, three.state.held);
}

TEST(SkrelMp3Scan, FrameLongerThanTheCallIsCreditedWhenComplete) {
  std::string frame = mp3_frame();
  scanner s;
  EXPECT_EQ(SKREL_OK, s.feed(frame.substr(0, 100)));
  // Once the header is complete, the available part of the frame is passed on at once instead of
  // being buffered until the rest arrives. left keeps the bytes still due: 417 - 100 = 317.
  EXPECT_EQ(100u, s.forwarded.size());
  EXPECT_EQ(317u, s.state.left);
  // Time is added when the last byte of a frame has gone through, so a frame cut off midway counts
  // for nothing.
  EXPECT_EQ(0u, s.senttime);
  // A piece that lies wholly inside the frame lowers left by its length, 317 - 200 = 117, and is
  // not searched for headers.
  EXPECT_EQ(SKREL_OK, s.feed(frame.substr(100, 200)));
  EXPECT_EQ(117u, s.state.left);
  EXPECT_EQ(0u, s.senttime);
  // The remaining 117 bytes finish the first frame and the same call then has to resume looking
  // for a header, finding the second frame directly behind it.
  EXPECT_EQ(SKREL_OK, s.feed(frame.substr(300) + frame));
  EXPECT_EQ(frame + frame, s.forwarded);
  EXPECT_EQ(2u * 26122u, s.senttime);
}

// Cutting a stream anywhere forwards and credits the same as feeding it whole.
TEST(SkrelMp3Scan, CutAtEveryOffsetGivesTheSameResult) {
  // Mixes the awkward cases: plain junk, a false sync directly before a real frame, frames with
  // different header settings, and a lone 0xFF at the end that could be the start of another
  // header.
  std::string stream =
      "junk" + mp3_frame() + "\xFF\xFB" + mp3_frame(9, 0, true) + "zz" + mp3_frame(14, 2) + "\xFF";
  scanner whole;
  ASSERT_EQ(SKREL_OK, whole.feed(stream));
  // The two cut points advance by 7 and 131 bytes, which keeps the number of pairs manageable
  // while landing inside headers, frame bodies and junk. Starting b at a makes the middle piece
  // empty, and a = 0 makes the first one empty, so calls with no data are covered as well.
  for (size_t a = 0; a <= stream.size(); a += 7) {
    for (size_t b = a; b <= stream.size(); b += 131) {
      // Needs to be new for each pair, because leftover held bytes or credited time from the
      // previous pair would spoil the comparison.
      scanner cut;
      ASSERT_EQ(SKREL_OK, cut.feed(stream.substr(0, a)));
      ASSERT_EQ(SKREL_OK, cut.feed(stream.substr(a, b - a)));
      ASSERT_EQ(SKREL_OK, cut.feed(stream.substr(b)));
      // Bytes and time must match the uncut run, but runs is left out on purpose: each cut inside
      // a frame adds a forward call, so the number of calls may differ. ASSERT ends the test at
      // the first bad pair and prints its offsets.
      ASSERT_EQ(whole.forwarded, cut.forwarded) << a << " " << b;
      ASSERT_EQ(whole.senttime, cut.senttime) << a << " " << b;
    }
  }
  // Ties the reference run to the known frames; without it, cut and uncut runs could agree on the
  // same wrong output. The trailing 0xFF is absent because it never became a complete header.
  EXPECT_EQ(mp3_frame() + mp3_frame(9, 0, true) + mp3_frame(14, 2), whole.forwarded);
}

TEST(SkrelMp3Scan, FailedForwardStopsTheCall) {
  skrel_mp3_state state = {};
  uint64_t senttime = 0;
  // The single byte between the frames forces two separate forwards. Without it both frames would
  // go out in one call, and a count of one would not show that the scan had stopped.
  std::string bytes = mp3_frame() + "x" + mp3_frame();
  int calls = 0;
  // Captures nothing, so it converts to a plain function pointer; the counter is reached through
  // the context argument.
  auto refuse = [](void* context, const unsigned char*, size_t) {
    ++*static_cast<int*>(context);
    return SKREL_ERR_SOCKET;
  };
  // The callback's own error code comes back unchanged, so the caller sees why the scan ended.
  EXPECT_EQ(SKREL_ERR_SOCKET,
            skrel_mp3_scan(&state, bytes_of(bytes), bytes.size(), refuse, &calls, &senttime));
  // The second frame was never offered to the callback after the first refusal.
  EXPECT_EQ(1, calls);
}

// Through a handle: frames reach the socket, the rest does not.
TEST(SkrelMp3Plugin, SendForwardsFramesToTheSocket) {
  paired_handle p;
  std::string frames = mp3_frames(5);
  // With 417-byte frames the cut at 1000 falls 166 bytes into the third frame (1000 - 2 * 417), so
  // the state kept on the handle has to carry an unfinished frame between two sends.
  std::string input = "TAG" + frames.substr(0, 1000);
  // Dropped bytes are not an error: the send succeeds although the leading TAG never goes out.
  EXPECT_EQ(SKREL_OK, skrel_send(p.handle, bytes_of(input), input.size()));
  std::string rest = frames.substr(1000) + "garbage";
  EXPECT_EQ(SKREL_OK, skrel_send(p.handle, bytes_of(rest), rest.size()));
  EXPECT_EQ(SKREL_OK, skrel_get_errno(p.handle));
  // Compares exactly as many bytes as the frames contain, so a leaked TAG would shift the data and
  // fail the match.
  EXPECT_EQ(frames, p.drain(frames.size()));
  EXPECT_EQ(5u * 26122u, p.handle->senttime);
  // format_data is an untyped pointer whose meaning depends on the handle's format. The cast holds
  // here because the handle uses the MP3 plug-in; with another format it would read unrelated
  // memory.
  EXPECT_EQ(5u, static_cast<skrel_mp3_state*>(p.handle->format_data)->frames);
}

}  // namespace

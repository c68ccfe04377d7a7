// The ID3 tag readers: text encodings, every ID3v2 version, broken tags and ID3v1.
#include "stream/id3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/log.h"
#include "stream/metadata.h"
#include "tests/fixtures/mp3_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

// Most significant byte first. Version 2.3 stores its frame sizes this way, and frame() takes the
// low three bytes for version 2.2.
bytes be32(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// Seven bits go into each byte and the top bit stays clear, so 257 = 2 * 128 + 1 becomes 0, 0, 2,
// 1. Values from 2^28 up lose their high bits here.
bytes synchsafe(uint32_t v) {
  return {static_cast<unsigned char>((v >> 21) & 0x7F),
          static_cast<unsigned char>((v >> 14) & 0x7F), static_cast<unsigned char>((v >> 7) & 0x7F),
          static_cast<unsigned char>(v & 0x7F)};
}

// A text frame body: encoding byte and text.
bytes text(int encoding, const std::string& s) {
  return bramlo_fixture_cat({{static_cast<unsigned char>(encoding)}, str(s)});
}

// A claimed size of 0 or more is written into the header in place of the body's real length, while
// the body itself stays as it is. That is how the tests build frames that lie about their size.
bytes frame(int major, const char* id, const bytes& body, int64_t claimed = -1) {
  uint32_t size = claimed < 0 ? body.size() : static_cast<uint32_t>(claimed);
  // Version 2.2 has three-letter names, three size bytes and no flags. b[0] is dropped, so the
  // size must stay below 2^24.
  if (major < 3) {
    bytes b = be32(size);
    return bramlo_fixture_cat({str(std::string(id, 3)), {b[1], b[2], b[3]}, body});
  }
  // The header takes ten bytes: name, size and two zero flag bytes. The size is plain in version
  // 2.3 and synchsafe in 2.4, a difference that shows from 128 bytes up.
  return bramlo_fixture_cat(
      {str(std::string(id, 4)), major == 3 ? be32(size) : synchsafe(size), {0, 0}, body});
}

// A whole tag: header, content (extended header and frames), footer.
bytes tag(int major, int flags, const bytes& content, bool footer = false) {
  // The size field counts the content alone, neither this header nor the footer. The footer
  // argument doesn't set the footer flag: callers must pass 0x10 in flags themselves.
  bytes head =
      bramlo_fixture_cat({str("ID3"),
                          {static_cast<unsigned char>(major), 0, static_cast<unsigned char>(flags)},
                          synchsafe(content.size())});
  bytes out = bramlo_fixture_cat({head, content});
  if (footer) {
    // The footer repeats the header's ten bytes with the marker reversed, so flags and size match
    // by construction.
    head[0] = '3', head[1] = 'D', head[2] = 'I';
    out = bramlo_fixture_cat({out, head});
  }
  return out;
}

bytes audio() {
  bytes one = bramlo_fixture_mp3_frame(0, 3, 9, 0);
  bytes out;
  for (int i = 0; i < 12; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// What one opening of a file left behind. When the opening fails, delivered stays empty and
// filesize 0.
struct result {
  int open = 0;
  std::string artist, title, log;
  bytes delivered;
  uint32_t filesize = 0;
};

result open_file(const bytes& file) {
  // The metadata is read back below without any handle to the input, so it is shared by all
  // openings. Cases that expect an empty artist or title depend on nothing remaining from the file
  // before.
  bramlo_metadata_set(nullptr, nullptr);
  bramlo_testing::temp_dir dir;
  std::string path = dir.write("tagged.mp3", file);
  bramlo_input_t input{};
  result r;
  // Capturing starts before the opening, because tags are parsed there, and ends after the close.
  bramlo_testing::log_capture log;
  r.open = bramlo_fixture_open_mp3(path, &input);
  if (r.open == 0) {
    r.delivered = bramlo_fixture_read_all(&input);
    r.filesize = input.filesize;
    input.close(&input);
  }
  r.log = log.end();
  // Filled with zeros, so that both buffers read as terminated strings whatever is stored in them.
  std::vector<char> a(8192, 0), t(8192, 0);
  bramlo_metadata_get(a.data(), a.size(), t.data(), t.size());
  r.artist = a.data();
  r.title = t.data();
  return r;
}

TEST(Id3Text, EncodingsBecomeUtf8) {
  // Text ends at the first zero, or at a zero pair in UTF-16, so the 'x' behind it must vanish.
  // The surrogate pair is D83C DFB5: 0x10000 + (0x3C << 10) + 0x3B5 = U+1F3B5, four bytes in
  // UTF-8. Some expected strings are split because 'a' is a hex digit and would otherwise extend
  // the \x escape before it.
  const struct {
    const char* name;
    bytes body;
    std::string text;
  } cases[] = {
      {"latin-1 passes as bytes",
       {0, 'S', 0xE9, 'a', 0, 'x'},
       "S\xE9"
       "a"},
      {"UTF-8 passes", {3, 0xC3, 0xA9, 't', 0xC3, 0xA9}, "\xC3\xA9t\xC3\xA9"},
      {"UTF-16 little-endian", {1, 0xFF, 0xFE, 'A', 0, 0xE9, 0, 0, 0, 'x', 0}, "A\xC3\xA9"},
      {"UTF-16 big-endian mark", {1, 0xFE, 0xFF, 0, 'A', 0x20, 0xAC}, "A\xE2\x82\xAC"},
      {"UTF-16BE without mark", {2, 0, 'H', 0, 'i'}, "Hi"},
      {"surrogate pair", {1, 0xFF, 0xFE, 0x3C, 0xD8, 0xB5, 0xDF}, "\xF0\x9F\x8E\xB5"},
      {"unpaired high surrogate",
       {1, 0xFF, 0xFE, 0x3C, 0xD8, 'a', 0},
       "\xEF\xBF\xBD"
       "a"},
      {"lone low surrogate", {2, 0xDC, 0x00}, "\xEF\xBF\xBD"},
      {"odd trailing byte dropped", {2, 0, 'a', 0}, "a"},
      {"line breaks become blanks", {0, 'a', '\r', '\n', 'b'}, "a  b"},
      {"UTF-16 line break", {1, 0xFF, 0xFE, 'a', 0, '\n', 0}, "a "},
      {"encoding byte only", {1}, ""},
      {"empty body", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty body the length is 0 and data() may be null, so the length has to be looked at
    // before the encoding byte.
    EXPECT_EQ(c.text, bramlo_id3v2_frame_text(c.body.data(), c.body.size()));
  }
}

TEST(Id3Text, SizeFields) {
  // Read as synchsafe, a is 2 * 128 + 1 = 257 and b has all 28 usable bits set. The plain reading
  // of c keeps eight bits from each byte.
  const unsigned char a[] = {0, 0, 2, 1}, b[] = {0x7F, 0x7F, 0x7F, 0x7F}, c[] = {1, 2, 3, 4};
  EXPECT_EQ(257u, bramlo_id3v2_decode_synchsafe(a));
  EXPECT_EQ(0x0FFFFFFFu, bramlo_id3v2_decode_synchsafe(b));
  EXPECT_EQ(0x01020304u, bramlo_id3v2_decode_unsafe(c));
}

TEST(Id3v2, EveryVersionAndLayout) {
  // The 2.3 size leaves out its own four bytes, while the 2.4 size includes them. Taking one rule
  // for the other puts the reader four bytes off the first frame.
  const bytes ext3 = bramlo_fixture_cat({be32(10), bytes(10, 0)});              // 4 + 10 bytes
  const bytes ext4 = bramlo_fixture_cat({synchsafe(12), {1, 0}, bytes(6, 0)});  // 12 bytes in all
  // Sizes are picked so that a wrong decoding misses the next frame: 256 is stored as 0, 1, 0 in
  // version 2.2 and would give 128 as synchsafe; the 201-byte title body in 2.4 is stored as 0, 0,
  // 1, 73 and would give 329 as a plain number. In the last case 10 + 10 + 4070 = 4090 bytes come
  // first, so six bytes of the title's frame header lie before offset 4096 and four behind it.
  const struct {
    const char* name;
    bytes tag;
    std::string artist, title;
  } cases[] = {
      {"2.2, a 256-byte frame first",
       tag(2, 0,
           bramlo_fixture_cat({frame(2, "TXX", bytes(256, 'z')), frame(2, "TT2", text(0, "Song")),
                               frame(2, "TP1", text(0, "Band")), bytes(20, 0)})),
       "Band", "Song"},
      {"2.3 with a 10-byte extended header",
       tag(3, 0x40,
           bramlo_fixture_cat(
               {ext3, frame(3, "TPE1", text(0, "A3")), frame(3, "TIT2", text(0, "T3"))})),
       "A3", "T3"},
      {"2.4 with extended header and footer",
       tag(4, 0x50,
           bramlo_fixture_cat({ext4, frame(4, "TIT2", text(3, std::string(200, 't'))),
                               frame(4, "TPE1", text(3, "A4")), bytes(40, 0)}),
           true),
       "A4", std::string(200, 't')},
      {"two titles before the artist",
       tag(3, 0,
           bramlo_fixture_cat({frame(3, "TIT2", text(0, "first")),
                               frame(3, "TIT2", text(0, "second")),
                               frame(3, "TPE1", text(0, "who"))})),
       "who", "second"},
      {"title only", tag(3, 0, frame(3, "TIT2", text(0, "Alone"))), "", "Alone"},
      {"major version 5 is skipped", tag(5, 0, frame(4, "TIT2", text(0, "no"))), "", ""},
      {"frame larger than the tag",
       tag(3, 0,
           bramlo_fixture_cat(
               {frame(3, "TIT2", text(0, "kept")), frame(3, "TPE1", text(0, "x"), 5000)})),
       "", "kept"},
      {"a tag larger than the look-ahead",
       tag(4, 0,
           bramlo_fixture_cat({frame(4, "PRIV", bytes(6000, 0xFF)),
                               frame(4, "TPE1", text(0, "Big")), bytes(3000, 0)})),
       "Big", ""},
      {"frame header across the look-ahead's end",
       tag(3, 0,
           bramlo_fixture_cat(
               {frame(3, "TXXX", bytes(4070, 'p')), frame(3, "TIT2", text(0, "Edge"))})),
       "", "Edge"},
  };
  const bytes sound = audio();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result r = open_file(bramlo_fixture_cat({c.tag, sound}));
    ASSERT_EQ(0, r.open) << r.log;
    EXPECT_EQ(c.artist, r.artist);
    EXPECT_EQ(c.title, r.title);
    // Equality shows that the tag was left at its exact end: stopping short would put tag bytes in
    // front, going too far would lose audio.
    EXPECT_EQ(sound, r.delivered);
    EXPECT_EQ(std::string::npos, r.log.find("Skipped")) << r.log;
  }
}

TEST(Id3v2, MessagesForBrokenAndUnknownTags) {
  // The frame claims 900 bytes in a tag with 12 bytes of content. The limit is the tag's end, not
  // the file's.
  result large =
      open_file(bramlo_fixture_cat({tag(3, 0, frame(3, "TIT2", text(0, "x"), 900)), audio()}));
  // Searching for both lines as one string also checks that they follow each other directly.
  EXPECT_NE(std::string::npos,
            large.log.find("Error parsing ID3v2 frame header: Frame too large (900 bytes)\n"
                           "Error reading ID3v2 frames, skipping to end of ID3v2 tag\n"));
  result v5 = open_file(bramlo_fixture_cat({tag(5, 0, bytes(30, 0)), audio()}));
  EXPECT_NE(std::string::npos,
            v5.log.find("DEBUG: ID3v2: Version greater than maximum supported (4), skipping\n"));
  // The extended header fills the whole tag, so no byte is left for frames, and that must not
  // count as an error.
  result ext = open_file(bramlo_fixture_cat(
      {tag(4, 0x40, bramlo_fixture_cat({synchsafe(12), {1, 0}, bytes(6, 0)})), audio()}));
  EXPECT_NE(std::string::npos,
            ext.log.find("DEBUG: ID3v2: 12 byte extended header found, skipping.\n"));
  EXPECT_EQ(audio(), ext.delivered);
  // Ending inside the part of a long title that is dropped: the body read
  // fails, and so do the skips of the rest of the tag and of its footer.
  bytes cut = tag(4, 0x10, frame(4, "TIT2", text(0, std::string(20000, 'x'))), true);
  // The whole tag has 10 + 10 + 20001 + 10 = 20031 bytes; the cut leaves 9980 bytes of the frame's
  // body.
  cut.resize(10000);
  result ended = open_file(cut);
  EXPECT_EQ(-1, ended.open);
  EXPECT_NE(std::string::npos,
            ended.log.find("Error reading ID3v2 frame data\n"
                           "Error reading ID3v2 frames, skipping to end of ID3v2 tag\n"
                           "Error skipping in ID3v2 tag.\n"
                           "Error skipping in ID3v2 tag.\n"))
      << ended.log;
  // The part of the title that was read before the failure isn't published.
  EXPECT_EQ("", ended.title);
}

TEST(Id3v2, LongTextsAndFalseSizesStayBounded) {
  // A 20000-byte title keeps its first bytes; the audio still follows the tag.
  bytes long_title = text(0, std::string(20000, 'x'));
  result r = open_file(bramlo_fixture_cat({tag(3, 0, frame(3, "TIT2", long_title)), audio()}));
  ASSERT_EQ(0, r.open);
  // One byte of the limit goes to the terminator. The rest of the frame still has to be consumed,
  // or the audio checked next would start with leftover letters.
  EXPECT_EQ(std::string(BRAMLO_ID3_TEXT_LIMIT - 1, 'x'), r.title);
  EXPECT_EQ(audio(), r.delivered);

  // Tags that claim far more than the file holds end with the file.
  const bytes claims[] = {
      bramlo_fixture_cat({str("ID3"),
                          {4, 0, 0},
                          {0x7F, 0x7F, 0x7F, 0x7F},
                          frame(4, "TIT2", text(0, "t"), 0x0FFFFFF0)}),
      bramlo_fixture_cat({str("ID3"), {5, 0, 0}, {0x7F, 0x7F, 0x7F, 0x7F}}),
      bramlo_fixture_cat(
          {tag(3, 0, bramlo_fixture_cat({frame(3, "TIT2", text(0, "cut")), bytes(3000, 0)})),
           audio()}),
  };
  // The first two claims declare 0x0FFFFFFF bytes, so the audio appended to them counts as part of
  // the tag. The third already has its audio and is cut instead: its tag alone takes 3024 bytes.
  for (size_t i = 0; i < std::size(claims); ++i) {
    SCOPED_TRACE(i);
    bytes file = claims[i];
    if (i < 2)
      file = bramlo_fixture_cat({file, audio()});
    else
      file.resize(1500);  // ends inside the tag
    result c = open_file(file);
    EXPECT_NE(0, c.open);
  }
}

// An extended header never reaches beyond the tag: one that claims more logs
// its error, and the audio still starts right behind the tag.
TEST(Id3v2, ExtendedHeaderLargerThanTheTag) {
  // 0xFFFFFFFF plus the size field's own four bytes wraps to 3 in 32 bits, so a check made after
  // such a sum would let it pass. The narrow case needs 4 + 13 = 17 bytes where the tag has 16.
  // The footer's ten bytes don't count as room for the extended header.
  const struct {
    const char* name;
    bytes tag;
  } cases[] = {
      {"2.3 claiming 4294967295 bytes",
       tag(3, 0x40, bramlo_fixture_cat({be32(0xFFFFFFFF), {0, 0}, {0, 0}}))},
      {"2.4 claiming 268435455 bytes",
       tag(4, 0x40, bramlo_fixture_cat({synchsafe(0x0FFFFFFF), {1, 0}, bytes(8, 0)}))},
      {"2.4 with a footer",
       tag(4, 0x50, bramlo_fixture_cat({synchsafe(100), {1, 0}, bytes(30, 0)}), true)},
      {"2.3 one byte too many", tag(3, 0x40, bramlo_fixture_cat({be32(13), bytes(12, 0)}))},
      {"2.3 tag too small for the header", tag(3, 0x40, bytes(4, 0))},
  };
  const bytes sound = audio();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result r = open_file(bramlo_fixture_cat({c.tag, sound}));
    ASSERT_EQ(0, r.open) << r.log;
    EXPECT_EQ(sound, r.delivered);
    // The leading line break makes this match a whole line with another one logged before it.
    EXPECT_NE(std::string::npos, r.log.find("\nError reading ID3v2 extended header\n")) << r.log;
    EXPECT_EQ(std::string::npos, r.log.find("Skipped")) << r.log;
  }
}

TEST(Id3v2, ATagFillingTheLookaheadNeedsAWholeLookaheadBehindIt) {
  // 10 + 4086 = 4096, so no audio byte is in the first look-ahead.
  bytes first = tag(3, 0, bytes(4086, 0));  // exactly the first 4096 bytes
  bytes sound = audio();
  // audio() must give at least 3000 bytes, since the range isn't checked.
  bytes shorter(sound.begin(), sound.begin() + 3000);
  result r = open_file(bramlo_fixture_cat({first, shorter}));
  EXPECT_EQ(-1, r.open);
  // Checked before the second opening, which may set another error text.
  EXPECT_STREQ("Short file", bramlo_log_get_error());
  result whole = open_file(bramlo_fixture_cat({first, sound}));
  ASSERT_EQ(0, whole.open);
  EXPECT_EQ(sound, whole.delivered);
}

// What the MP3 reader takes for a tag met within the audio: only a header
// that a tag writer could have written, whose length it gives whole, and
// whose first bytes it does not refuse before the rest can be judged.
TEST(Id3v2, TagLengthWithinTheAudio) {
  // The lengths cover header, content and footer: 10 + 300 + 10 = 320 here, then 10 + 257 = 267
  // and 10 + 1 = 11 for the next two.
  const bytes v4 = tag(4, 0x10, bytes(300, 0), true);
  const bytes v3 = tag(3, 0x40, bytes(257, 0));
  const bytes v2 = tag(2, 0x80, bytes(1, 0));
  EXPECT_EQ(static_cast<int>(v4.size()), bramlo_id3v2_tag_length(v4.data(), v4.size()));
  // Ten bytes are enough for an answer, as the length comes from the header alone.
  EXPECT_EQ(267, bramlo_id3v2_tag_length(v3.data(), 10));
  EXPECT_EQ(11, bramlo_id3v2_tag_length(v2.data(), 10));
  // -1 means that the bytes so far fit a tag but are too few to decide; 0 means that this is no
  // tag.
  for (size_t n = 1; n < 10; ++n) EXPECT_EQ(-1, bramlo_id3v2_tag_length(v4.data(), n)) << n;
  // Each case changes a single byte of a good header, so the refusal can be put down to that byte.
  // In the footer case 0x50 keeps the 0x40 that v3 has and adds 0x10.
  const struct {
    const char* name;
    const bytes& base;
    size_t at;
    unsigned char value;
  } refused[] = {
      {"marker", v3, 2, '2'},
      {"major version 5", v3, 3, 5},
      {"major version 1", v3, 3, 1},
      {"revision 0xFF", v3, 4, 0xFF},
      {"footer flag in version 3", v3, 5, 0x50},
      {"flag 0x20 in version 2", v2, 5, 0x20},
      {"first size byte", v3, 6, 0x80},
      {"last size byte", v3, 9, 0xFF},
  };
  for (const auto& r : refused) {
    bytes b = r.base;
    b[r.at] = r.value;
    EXPECT_EQ(0, bramlo_id3v2_tag_length(b.data(), 10)) << r.name;
    // With nothing behind the bad byte the answer must already be 0, not -1: waiting for more
    // bytes couldn't make the header valid.
    EXPECT_EQ(0, bramlo_id3v2_tag_length(b.data(), r.at + 1)) << r.name << ", cut behind it";
  }
}

TEST(Id3v1, TitleAndArtistFromTheEnd) {
  // The title field starts at offset 3 and the artist at 33, 30 bytes each. Longer titles would be
  // overwritten by the artist, and an artist over 95 bytes would run past the block.
  auto v1 = [](const std::string& title, const std::string& artist) {
    bytes t(128, 0);
    std::copy_n("TAG", 3, t.begin());
    std::copy(title.begin(), title.end(), t.begin() + 3);
    std::copy(artist.begin(), artist.end(), t.begin() + 33);
    return t;
  };
  const bytes sound = audio();
  // With thirty letters in both fields no zero separates them, so the reader must go by the field
  // width. "c\n" gives "c ": a blank that comes from a line break isn't trimmed like the trailing
  // blanks of the first case.
  const struct {
    const char* name;
    bytes tail;
    std::string artist, title;
  } cases[] = {
      {"trailing blanks removed", v1("Four" + std::string(26, ' '), "Them"), "Them", "Four"},
      {"blank title", v1(std::string(30, ' '), "Only"), "Only", ""},
      {"thirty letters, no terminator", v1(std::string(30, 'T'), std::string(30, 'A')),
       std::string(30, 'A'), std::string(30, 'T')},
      {"line breaks", v1("a\r\nb", "c\n"), "c ", "a  b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result r = open_file(bramlo_fixture_cat({sound, c.tail}));
    ASSERT_EQ(0, r.open);
    EXPECT_EQ(c.artist, r.artist);
    EXPECT_EQ(c.title, r.title);
    // The 128 bytes of the tag are taken off the size, which keeps them out of the delivered audio
    // as well.
    EXPECT_EQ(sound.size(), r.filesize);
    EXPECT_EQ(sound, r.delivered);
  }
  // Both tags: ID3v2 replaces both values, so a title alone leaves no artist.
  result both = open_file(
      bramlo_fixture_cat({tag(3, 0, frame(3, "TIT2", text(0, "v2"))), sound, v1("v1", "A1")}));
  EXPECT_EQ("", both.artist);
  EXPECT_EQ("v2", both.title);
  // A tag of zero bytes holds no text frame, so it replaces nothing and the ID3v1 values stand.
  result neither = open_file(bramlo_fixture_cat({tag(3, 0, bytes(40, 0)), sound, v1("v1", "A1")}));
  EXPECT_EQ("A1", neither.artist);
  EXPECT_EQ("v1", neither.title);
}

TEST(Id3Lame, TagsAsTheEncoderWritesThem) {
  for (bool utf16 : {false, true}) {
    SCOPED_TRACE(utf16 ? "UTF-16" : "ISO-8859-1");
    bramlo_fixture_mp3_options o;
    o.artist = "Some Artist";
    o.title = "A Title";
    o.utf16_tags = utf16;
    o.id3v1 = true;
    bytes file = bramlo_fixture_mp3(o);
    result r = open_file(file);
    ASSERT_EQ(0, r.open);
    EXPECT_EQ("Some Artist", r.artist);
    EXPECT_EQ("A Title", r.title);
    ASSERT_FALSE(r.delivered.empty());
    // An MPEG audio frame starts with 0xFF, so delivery begins at a frame and not with tag bytes.
    EXPECT_EQ(0xFF, r.delivered[0]);
    // The ID3v1 block alone is subtracted; a tag at the front would stay counted in the size.
    EXPECT_EQ(file.size() - 128, r.filesize);
    EXPECT_EQ(std::string::npos, r.log.find("Skipped")) << r.log;
  }
}

}  // namespace

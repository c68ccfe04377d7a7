// Track metadata: the file-name title, set and get, line breaks and the song text.
#include "stream/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct values {
  std::string artist;
  std::string title;
};

// The current values; "-" stands for an unset one (its buffer is left alone).
values current(size_t size = 256) {
  // The "-" survives where bramlo_metadata_get leaves a buffer untouched. Both arrays hold 256
  // bytes, so size must not exceed that.
  char artist[256] = "-";
  char title[256] = "-";
  bramlo_metadata_get(artist, size, title, size);
  return {artist, title};
}

std::string song() {
  char buffer[1024];
  // The _locked call needs the lock held around it; the text is already copied into the local
  // buffer when the lock is released.
  bramlo_metadata_lock();
  bramlo_metadata_song_locked(buffer, sizeof buffer);
  bramlo_metadata_unlock();
  return buffer;
}

TEST(MetadataTest, CleanFilename) {
  const struct {
    const char* path;
    const char* title;
  } cases[] = {
      {"/music/Artist - Song.mp3", "Artist - Song"},
      {"a.b.c", "a.b"},
      {"noext", "noext"},
      {".hidden", ""},
      {"dir/", ""},
      {"dir.d/file", "file"},
      {"back\\slash.ogg", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    char buffer[1024];
    // This compares addresses: on success the function returns the caller's own buffer. The next
    // line compares the text.
    EXPECT_EQ(buffer, bramlo_metadata_clean_filename(c.path, buffer, sizeof buffer));
    EXPECT_STREQ(c.title, buffer);
  }
  char buffer[8];
  EXPECT_EQ(nullptr, bramlo_metadata_clean_filename(nullptr, buffer, sizeof buffer));
  EXPECT_EQ(nullptr, bramlo_metadata_clean_filename("x", nullptr, 8));
}

// The 1024-byte buffer keeps the first 1023 characters; the cut at the last
// '.' comes after that.
TEST(MetadataTest, LongBaseNameIsCutBeforeTheExtension) {
  // The dot at 1500 lies beyond the 1023 kept characters, so nothing more is cut. The dot at 500
  // is kept and ends the title there.
  std::string name(2000, 'n');
  name[1500] = '.';
  // Artist and title are cleared because a set title would take precedence over the file name in
  // the song text.
  bramlo_metadata_set(nullptr, nullptr);
  bramlo_metadata_set_filename(("/x/" + name).c_str());
  EXPECT_EQ(std::string(1023, 'n'), song());
  name[500] = '.';
  bramlo_metadata_set_filename(name.c_str());
  EXPECT_EQ(std::string(500, 'n'), song());
}

TEST(MetadataTest, SetAndGet) {
  bramlo_metadata_set("A", "T");
  EXPECT_EQ("A", current().artist);
  EXPECT_EQ("T", current().title);
  // An empty string counts as unset, just like a null pointer.
  bramlo_metadata_set("", "Only");
  EXPECT_EQ("-", current().artist);
  EXPECT_EQ("Only", current().title);
  bramlo_metadata_set(nullptr, nullptr);
  EXPECT_EQ("-", current().artist);
  EXPECT_EQ("-", current().title);
  bramlo_metadata_set("Artist longer", "Title longer");
  // A size of 8 leaves room for seven characters and the terminator.
  EXPECT_EQ("Artist ", current(8).artist);
  EXPECT_EQ("Title l", current(8).title);
}

// Texts from tags stay on one line.
TEST(MetadataTest, LineBreaksBecomeBlanks) {
  // Each break character becomes its own blank, so "\r\n" gives two.
  bramlo_metadata_set("a\r\nb", "c\nd\r");
  EXPECT_EQ("a  b", current().artist);
  EXPECT_EQ("c d ", current().title);
}

TEST(MetadataTest, SongText) {
  bramlo_metadata_set_filename("/music/Artist - Song.mp3");
  const struct {
    const char* artist;
    const char* title;
    const char* song;
  } cases[] = {
      {nullptr, nullptr, "Artist - Song"},
      {"A", "T", "A - T"},
      {nullptr, "T", "T"},
      {"A", nullptr, "Artist - Song"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.song);
    // An artist without a title is not enough: the last case falls back to the file name.
    bramlo_metadata_set(c.artist, c.title);
    EXPECT_EQ(c.song, song());
  }
  // The full text would be 700 + 3 + 700 = 1403 characters; the 1024-byte buffer keeps 1023.
  bramlo_metadata_set(std::string(700, 'a').c_str(), std::string(700, 't').c_str());
  EXPECT_EQ(1023u, song().size());
  bramlo_metadata_set(nullptr, nullptr);
  bramlo_metadata_set_filename(nullptr);
  EXPECT_EQ("(null)", song());
}

}  // namespace

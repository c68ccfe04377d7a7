// The current track's artist, title and file-name title, under the metadata lock.
#include "stream/metadata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "app/log.h"
#include "support/text.h"

namespace {

// Shared with the update threads and the shut-down routine; see the header.
std::mutex metadata_lock;

// Each value is a heap copy or NULL (unset).
char* artist = nullptr;
char* title = nullptr;
char* filename = nullptr;

constexpr size_t kFilenameSize = 1024;

// A copy of text with every carriage return and line feed turned into a blank,
// or NULL for a missing or empty text (or when memory is short).
char* copy_value(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  size_t length = strlen(text);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length + 1);
  text_blank_line_breaks(copy, length);
  return copy;
}

// Installs value in *field under the lock and releases the old copy after it.
void replace(char** field, char* value) {
  char* old;
  {
    std::lock_guard<std::mutex> guard(metadata_lock);
    old = *field;
    *field = value;
  }
  free(old);
}

void copy_out(const char* value, char* buffer, size_t size) {
  if (value != nullptr && buffer != nullptr && size > 0) snprintf(buffer, size, "%s", value);
}

}  // namespace

void bramlo_metadata_get(char* artist_buffer, size_t artist_size, char* title_buffer,
                         size_t title_size) {
  std::lock_guard<std::mutex> guard(metadata_lock);
  copy_out(artist, artist_buffer, artist_size);
  copy_out(title, title_buffer, title_size);
}

void bramlo_metadata_set(const char* new_artist, const char* new_title) {
  char* a = copy_value(new_artist);
  char* t = copy_value(new_title);
  char* old_artist;
  char* old_title;
  {
    std::lock_guard<std::mutex> guard(metadata_lock);
    old_artist = artist;
    old_title = title;
    artist = a;
    title = t;
  }
  free(old_artist);
  free(old_title);
}

void bramlo_metadata_set_filename(const char* path) {
  char* value = nullptr;
  if (path != nullptr && path[0] != '\0') {
    char cleaned[kFilenameSize];
    bramlo_metadata_clean_filename(path, cleaned, sizeof cleaned);
    value = strdup(cleaned);
  }
  replace(&filename, value);
}

char* bramlo_metadata_clean_filename(const char* source, char* dest, size_t size) {
  if (source == nullptr || dest == nullptr) {
    bramlo_log("ERROR: Polluted strings sent to filename cleanup.");
    return nullptr;
  }
  if (size == 0) return dest;
  const char* slash = strrchr(source, '/');
  const char* base = slash != nullptr ? slash + 1 : source;
  snprintf(dest, size, "%s", base);
  char* dot = strrchr(dest, '.');
  if (dot != nullptr) *dot = '\0';
  bramlo_log_debug("Filename cleaned up from [%s] to [%s]", source, dest);
  return dest;
}

void bramlo_metadata_lock(void) { metadata_lock.lock(); }

void bramlo_metadata_unlock(void) { metadata_lock.unlock(); }

void bramlo_metadata_song_locked(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  if (title != nullptr && artist != nullptr) {
    snprintf(buffer, size, "%s - %s", artist, title);
  } else if (title != nullptr) {
    snprintf(buffer, size, "%s", title);
  } else {
    snprintf(buffer, size, "%s", filename != nullptr ? filename : "(null)");
  }
}

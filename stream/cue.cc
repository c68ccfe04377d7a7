#include "stream/cue.h"

#include <stdio.h>

#include <string>

#include "app/config.h"
#include "app/log.h"
#include "app/util.h"
#include "stream/metadata.h"

namespace {

int cue_lineno = 0;
bool has_override = false;
std::string override_path;
char default_path[1024];

}  // namespace

void bramlo_cue_set_lineno(int lineno) { cue_lineno = lineno; }

void bramlo_cue_set_filename(const char* name) {
  has_override = name != nullptr;
  override_path = name != nullptr ? name : "";
}

const char* bramlo_cue_get_filename(void) {
  if (has_override) return override_path.c_str();
  // A path that does not fit is refused, never cut and written elsewhere.
  if (bramlo_util_base_path(default_path, sizeof default_path, bramlo_config.base_directory,
                            "bramlo.cue") != 0) {
    return nullptr;
  }
  return default_path;
}

void bramlo_cue_update(bramlo_input_t* input) {
  if (input == nullptr) return;
  const char* path = bramlo_cue_get_filename();
  // Not following a symbolic link, never blocking on a FIFO, regular files only.
  FILE* cue = bramlo_util_fopen_for_writing(path);
  if (cue == nullptr) {
    bramlo_log("Could not open cuefile [%s] for writing, cuefile not updated!",
               bramlo_util_nullcheck(path));
    return;
  }
  char artist[1024] = "";
  char title[1024] = "";
  bramlo_metadata_get(artist, sizeof artist, title, sizeof title);
  char play_time[32];
  bramlo_util_file_time(input->bitrate, input->filesize, play_time);
  fprintf(
      cue, "%s\n%u\n%d\n%s\n%f\n%d\n%s\n%s\n", bramlo_util_nullcheck(input->path), input->filesize,
      input->bitrate, play_time,
      bramlo_util_percent(static_cast<int>(input->bytes_read), static_cast<int>(input->filesize)),
      cue_lineno, artist, title);
  bramlo_util_fclose(cue);
}

void bramlo_cue_shutdown(void) {
  const char* path = bramlo_cue_get_filename();
  if (path != nullptr && *path != '\0') remove(path);
}

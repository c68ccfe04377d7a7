// The configuration record: its built-in defaults, the stream records and their release.
#include "app/config.h"

#include <initializer_list>
#include <new>

#include "app/util.h"
#include "client/skrel.h"

// Builds the configuration record, fills new stream records and releases both. The defaults go in
// first, and later settings replace single strings through bramlo_setup_set_string, which frees
// the old text. Streams form a singly linked chain that the record owns, so releasing the record
// walks the chain and deletes each node. Pointers in the record are cleared after their release.
bramlo_config_t bramlo_config;

namespace {

bramlo_crossfade_factory_t crossfade_factory = nullptr;

}  // namespace

void bramlo_setup_set_string(char** field, const char* value) {
  // The old text is released before the new one is copied, so value must not point into *field.
  bramlo_util_free(*field);
  *field = bramlo_util_strdup(value);
}

void bramlo_setup_set_crossfade_factory(bramlo_crossfade_factory_t factory) {
  crossfade_factory = factory;
}

void bramlo_setup_set_crossfade(bramlo_config_t* config, int seconds) {
  // Both sources hand over the same single record, so the list never holds
  // more than the one plug-in.
  if (seconds > 0 && crossfade_factory != nullptr) config->plugins = crossfade_factory(seconds);
}

// The strings are replaced, but streams is overwritten without a release, so the record must not
// own a chain at this point.
void bramlo_setup_set_defaults(bramlo_config_t* config) {
  bramlo_setup_set_string(&config->config_file, BRAMLO_DEFAULT_CONFIG_FILE);
  config->background = 0;
  bramlo_setup_set_string(&config->base_directory, BRAMLO_DEFAULT_BASE_DIRECTORY);
  config->verbose = 0;
  config->reencode_in_use = 0;
  bramlo_setup_set_string(&config->playlist.file, "playlist.txt");
  bramlo_setup_set_string(&config->playlist.module, "bramlo");
  config->playlist.randomize = 0;
  config->playlist.type = BRAMLO_PLAYLIST_BUILTIN;
  // The stream list is never empty: every source writes to its first record.
  config->streams = bramlo_setup_new_stream();
  if (config->streams == nullptr) bramlo_util_out_of_memory();
}

// Assigns the strings without freeing earlier ones, so it suits only a record that owns none yet.
void bramlo_setup_stream_defaults(bramlo_stream_t* stream) {
  stream->handle = nullptr;
  stream->host = bramlo_util_strdup("127.0.0.1");
  stream->port = 8000;
  stream->password = bramlo_util_strdup("pomgrax");
  stream->protocol = BRAMLO_PROTOCOL_HTTP;
  stream->mount = bramlo_util_strdup("/bramlo");
  stream->dumpfile = nullptr;
  stream->name = bramlo_util_strdup("Default stream name");
  stream->genre = bramlo_util_strdup("Default genre");
  stream->description = bramlo_util_strdup("Default description");
  stream->url = bramlo_util_strdup(BRAMLO_DEFAULT_URL);
  stream->is_public = 1;
  stream->bitrate = 128;
  stream->reencode = 0;
  stream->out_channels = -1;
  stream->out_samplerate = -1;
  stream->encoder = nullptr;
  stream->encoder_fed = 0;
  stream->next_connect = 0;
  stream->next = nullptr;
}

bramlo_stream_t* bramlo_setup_new_stream(void) {
  // The parentheses zero the record, which gives errors and connected their start value, as the
  // defaults set neither.
  bramlo_stream_t* stream = new (std::nothrow) bramlo_stream_t();
  if (stream != nullptr) bramlo_setup_stream_defaults(stream);
  return stream;
}

// The encoder is not released here, so its owner must do that before the record is deleted.
void bramlo_setup_free_stream(bramlo_stream_t* stream) {
  if (stream == nullptr) return;
  skrel_free(stream->handle);
  stream->handle = nullptr;
  for (char** field : {&stream->host, &stream->password, &stream->mount, &stream->dumpfile,
                       &stream->name, &stream->genre, &stream->description, &stream->url}) {
    bramlo_util_free(*field);
    *field = nullptr;
  }
}

void bramlo_setup_free_config(bramlo_config_t* config) {
  for (char** field : {&config->config_file, &config->base_directory, &config->playlist.file,
                       &config->playlist.module}) {
    bramlo_util_free(*field);
    *field = nullptr;
  }
  bramlo_setup_free_streams(config->streams);
  // A later loop over the streams then runs zero times instead of reading deleted records.
  config->streams = nullptr;
}

void bramlo_setup_free_streams(bramlo_stream_t* first) {
  while (first != nullptr) {
    // Read before the delete, since first->next is gone with the record.
    bramlo_stream_t* next = first->next;
    bramlo_setup_free_stream(first);
    delete first;
    first = next;
  }
}

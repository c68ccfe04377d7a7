#ifndef BRAMLO_APP_CONFIG_H
#define BRAMLO_APP_CONFIG_H

#include <stdint.h>
#include <stdio.h>

/* The one configuration record of the program, its stream records and the
 * playlist-module record.  Start-up builds it on the main thread from the
 * built-in defaults, the configuration file and the command line (in that
 * order, later sources winning); the shut-down routine releases it.  Every
 * string field is an owned heap copy made with bramlo_util_strdup, so a
 * missing value is stored as the text "(null)". */

typedef struct skrel skrel_t;                   /* client/skrel.h */
typedef struct bramlo_plugin_t bramlo_plugin_t; /* a PCM plug-in, stream/plugin.h */
struct lame_global_struct;                      /* the MP3 encoder's state */

/* Values of the playlist record's type field. */
enum { BRAMLO_PLAYLIST_BUILTIN = 0, BRAMLO_PLAYLIST_PYTHON = 1, BRAMLO_PLAYLIST_PERL = 2 };

/* The five operations a playlist module (playlist/playlist.h) installs in the
 * playlist record, in the record's order.  get_next and get_metadata return a
 * new heap string that the caller owns and releases with bramlo_util_free, or
 * NULL when there is none.  get_lineno gives the number of the entry last
 * served; the results of reload and shutdown are not used by their callers. */
typedef char* (*bramlo_playlist_get_next_t)(void);
typedef char* (*bramlo_playlist_get_metadata_t)(void);
typedef int (*bramlo_playlist_get_lineno_t)(void);
typedef int (*bramlo_playlist_reload_t)(void);
typedef int (*bramlo_playlist_shutdown_t)(void);

/* Login protocols in the configuration's own numbering (start-up maps them to
 * the client library's values when it configures a handle). */
enum {
  BRAMLO_PROTOCOL_ICY = 0,
  BRAMLO_PROTOCOL_XAUDIOCAST = 1,
  BRAMLO_PROTOCOL_HTTP = 2,
};

/* The playlist module.  The operations are empty until the playlist module is
 * initialised, which installs them; callers go through the dispatchers of
 * playlist/playlist.h. */
typedef struct bramlo_playlist_t {
  int type;                            /* BRAMLO_PLAYLIST_* */
  int randomize;                       /* serve the playlist shuffled */
  char* file;                          /* playlist file name */
  char* module;                        /* interpreter module name; stored, read by nothing */
  bramlo_playlist_get_next_t get_next; /* next file name */
  bramlo_playlist_get_metadata_t get_metadata; /* metadata text of the current entry */
  bramlo_playlist_get_lineno_t get_lineno;     /* line number of the entry last served */
  bramlo_playlist_reload_t reload;             /* hang-up signal; may be NULL */
  bramlo_playlist_shutdown_t shutdown;         /* releases the module */
} bramlo_playlist_t;

/* One mount point. */
typedef struct bramlo_stream_t {
  skrel_t* handle;      /* the client-library handle; owned; NULL before start-up creates it */
  int32_t next_connect; /* earliest next connect attempt, in whole seconds of the monotonic
                         * clock (bramlo_stream_now, stream/send.h) */
  int errors;           /* consecutive errors within the current track */
  int connected;        /* 1 while the handle's connection is up; kept by the main thread
                         * under the metadata lock for the update threads
                         * (bramlo_metadata_set_connected, stream/update.h) */
  struct lame_global_struct* encoder; /* MP3 encoder or NULL; owned */
  int encoder_fed; /* 1 when the encoder has taken samples since it was made or last flushed */
  char* host;
  int port; /* handed to the handle as an unsigned 16-bit value */
  char* password;
  int protocol; /* BRAMLO_PROTOCOL_* */
  char* mount;
  char* dumpfile; /* NULL when none was configured */
  char* name;
  char* genre;
  char* description;
  char* url;
  int is_public;
  int reencode;
  int bitrate;        /* kbit/s */
  int out_samplerate; /* Hz; 0 or less = as the input */
  int out_channels;   /* 0 or less = as the input */
  struct bramlo_stream_t* next;
} bramlo_stream_t;

typedef struct bramlo_config_t {
  int background;
  int verbose;
  int reencode_in_use;
  char* config_file;
  char* base_directory;
  FILE* log_file;           /* opened, reopened and closed by the log module only */
  bramlo_stream_t* streams; /* never empty once the defaults are set */
  bramlo_playlist_t playlist;
  bramlo_plugin_t* plugins; /* at most the cross-fade plug-in; not owned */
} bramlo_config_t;

/* The global record, zero-filled at process start.  Written on the main thread
 * at start-up; afterwards only the run-time fields of the stream records change,
 * on the main thread. */
extern bramlo_config_t bramlo_config;

/* Built-in default values that other modules and tests refer to. */
#define BRAMLO_DEFAULT_CONFIG_FILE "bramlo.conf"
#define BRAMLO_DEFAULT_BASE_DIRECTORY "/tmp"
#define BRAMLO_DEFAULT_URL "http://bramlo.example.org/"

/* Sets the configuration defaults and creates the one default stream record.
 * Leaves log_file, the playlist operations and plugins alone. */
void bramlo_setup_set_defaults(bramlo_config_t* config);

/* Fills a stream record with the stream defaults (all fields but errors). */
void bramlo_setup_stream_defaults(bramlo_stream_t* stream);

/* A new stream record with the stream defaults, owned by the caller; NULL when
 * memory is short. */
bramlo_stream_t* bramlo_setup_new_stream(void);

/* Releases the stream's handle (skrel_free) and its strings; not the record. */
void bramlo_setup_free_stream(bramlo_stream_t* stream);

/* Releases every record of the chain that starts at first (NULL is ignored). */
void bramlo_setup_free_streams(bramlo_stream_t* first);

/* Releases the record's strings and every stream record.  Leaves log_file,
 * plugins, the encoders and the playlist operations alone. */
void bramlo_setup_free_config(bramlo_config_t* config);

/* Replaces *field with a copy of value (bramlo_util_strdup), releasing the old. */
void bramlo_setup_set_string(char** field, const char* value);

/* Makes the cross-fade plug-in for a fade of seconds (> 0) and returns its
 * record; the last call decides the length.  The stream engine has it
 * (bramlo_crossfade_plugin, stream/crossfade.h); start-up installs it. */
typedef bramlo_plugin_t* (*bramlo_crossfade_factory_t)(int seconds);

/* Installs the factory that a cross-fade setting calls (NULL: none, the
 * setting then puts no plug-in into the list). */
void bramlo_setup_set_crossfade_factory(bramlo_crossfade_factory_t factory);

/* A cross-fade setting of either source (-C, "Crossfade"): seconds > 0 makes
 * the factory's record the whole plug-in list; 0 or less changes nothing. */
void bramlo_setup_set_crossfade(bramlo_config_t* config, int seconds);

#endif

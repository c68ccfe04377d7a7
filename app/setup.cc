// Start-up: composes the modules of every layer and brings them up in order.
// It is the only file outside playlist/ and stream/ that includes their
// headers; the layers below reach them through what it installs.
#include "app/setup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/cmdline.h"
#include "app/lifecycle.h"
#include "app/log.h"
#include "app/protocol.h"
#include "app/util.h"
#include "app/xmlconfig.h"
#include "client/skrel.h"
#include "playlist/playlist.h"
#include "stream/crossfade.h"
#include "stream/cue.h"
#include "stream/loop.h"
#include "stream/metadata.h"
#include "stream/plugin.h"
#include "stream/reencode.h"

namespace {

constexpr size_t kPathSize = 1024;

// The descriptors 0, 1 and 2 are opened on "/dev/null" when the process was
// started without them, so that no file or socket of ours ever gets one of
// those numbers (and a "-" playlist entry never reads someone else's file).
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since the ones below are open.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void create_handles(bramlo_config_t* config) {
  for (bramlo_stream_t* stream = config->streams; stream != nullptr; stream = stream->next) {
    stream->handle = skrel_new();
    if (stream->handle == nullptr) {
      bramlo_log("Could not create skrel interface");
      bramlo_setup_shutdown();
    }
  }
}

// Initialises every plug-in; one whose init fails is unlinked and gets no
// further call.
void initialize_plugins(bramlo_config_t* config) {
  bramlo_plugin_t** link = &config->plugins;
  while (*link != nullptr) {
    bramlo_plugin_t* plugin = *link;
    if (plugin->init() < 0) {
      *link = plugin->next;
    } else {
      link = &plugin->next;
    }
  }
}

// The record's teardown, which the shut-down routine runs once every stream's
// connection is closed: every plug-in of the list (also one whose init never
// ran), the encoders, the playlist module and the cue file, in that order.
void teardown() {
  for (bramlo_plugin_t* plugin = bramlo_config.plugins; plugin != nullptr; plugin = plugin->next) {
    plugin->shutdown();
  }
  bramlo_reencode_shutdown();
  bramlo_playlist_shutdown();
  bramlo_cue_shutdown();
}

// SIGHUP's work once the log file was reopened.
void hangup() {
  bramlo_playlist_reload();
  bramlo_cue_recheck();
}

constexpr bramlo_lifecycle_t kLifecycle = {
    teardown, bramlo_metadata_lock, bramlo_metadata_unlock, hangup, bramlo_stream_next,
};

}  // namespace

void bramlo_setup_install(void) {
  bramlo_lifecycle_install(&kLifecycle);
  bramlo_setup_set_crossfade_factory(bramlo_crossfade_plugin);
}

void bramlo_setup_parse_options(bramlo_config_t* config) {
  int argc = bramlo_util_get_argc();
  char** argv = bramlo_util_get_argv();
  bramlo_setup_set_defaults(config);
  bramlo_setup_parse_configfile_option(config, argv, argc);
  bramlo_setup_parse_config_file(config, config->config_file);
  bramlo_setup_parse_command_line(config, argv, argc);
}

void bramlo_setup_initialize(void) {
  bramlo_setup_install();
  ensure_standard_descriptors();
  bramlo_config_t* config = &bramlo_config;
  skrel_init();
  bramlo_signals_setup();
  bramlo_setup_parse_options(config);
  bramlo_signals_check();
  if (config->background != 0) bramlo_setup_daemonize();
  bramlo_log_initialize();
  create_handles(config);
  bramlo_setup_configure_streams(config);
  bramlo_signals_check();
  bramlo_playlist_initialize();
  bramlo_reencode_initialize();
  initialize_plugins(config);
  bramlo_log_debug("Startup complete\n");
  bramlo_signals_check();
}

void bramlo_setup_run(void) {
  // The stream engine's main loop; it ends the program through
  // bramlo_setup_shutdown.
  bramlo_stream_loop(&bramlo_config);
}

void bramlo_setup_configure_streams(bramlo_config_t* config) {
  char agent[64];
  std::snprintf(agent, sizeof agent, "bramlo/" BRAMLO_VERSION " libskrel/%s",
                skrel_version(nullptr, nullptr, nullptr));
  int index = 0;
  for (bramlo_stream_t* stream = config->streams; stream != nullptr;
       stream = stream->next, ++index) {
    skrel_t* handle = stream->handle;
    if (handle == nullptr) continue;
    char bitrate[8];
    std::snprintf(bitrate, sizeof bitrate, "%d", stream->bitrate);
    skrel_set_host(handle, stream->host);
    skrel_set_port(handle, static_cast<unsigned short>(stream->port));
    skrel_set_password(handle, stream->password);
    skrel_set_format(handle, SKREL_FORMAT_MP3);
    skrel_set_protocol(handle, bramlo_protocol_by_number(stream->protocol).skrel_value);
    if (stream->dumpfile != nullptr) skrel_set_dumpfile(handle, stream->dumpfile);
    skrel_set_name(handle, stream->name);
    skrel_set_url(handle, stream->url);
    skrel_set_genre(handle, stream->genre);
    skrel_set_description(handle, stream->description);
    skrel_set_audio_info(handle, "bitrate", bitrate);
    skrel_set_public(handle, static_cast<unsigned int>(stream->is_public));
    skrel_set_mount(handle, stream->mount);
    skrel_set_agent(handle, agent);

    // The block shows what the handle holds, each text with its line breaks
    // as blanks; the password is never shown.
    bramlo_log_debug("Sending following information to libskrel:");
    bramlo_log_debug("Stream: %d", index);
    bramlo_log_debug("Host: %s:%d (protocol: %s)",
                     bramlo_util_shown(skrel_get_host(handle)).c_str(), skrel_get_port(handle),
                     bramlo_protocol_by_number(stream->protocol).word);
    bramlo_log_debug("Mount: %s", bramlo_util_shown(skrel_get_mount(handle)).c_str());
    bramlo_log_debug("Name: %s\tURL: %s", bramlo_util_shown(skrel_get_name(handle)).c_str(),
                     bramlo_util_shown(skrel_get_url(handle)).c_str());
    bramlo_log_debug("Genre: %s\tDesc: %s", bramlo_util_shown(skrel_get_genre(handle)).c_str(),
                     bramlo_util_shown(skrel_get_description(handle)).c_str());
    bramlo_log_debug("Bitrate: %s\tPublic: %d",
                     bramlo_util_nullcheck(skrel_get_audio_info(handle, "bitrate")),
                     static_cast<int>(skrel_get_public(handle)));
    bramlo_log_debug("Dump file: %s", bramlo_util_shown(skrel_get_dumpfile(handle)).c_str());
  }
}

void bramlo_setup_daemonize(void) {
  // Nothing buffered may be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    bramlo_log("ERROR: Cannot fork(), that means no daemon, sorry!");
    return;
  }
  if (pid > 0) {
    std::printf("Into the land of the dreaded daemons we go... (pid: %d)\n", static_cast<int>(pid));
    bramlo_setup_shutdown();
  }
  ::setsid();
  bramlo_log_daemonize();
  bramlo_setup_write_pidfile(bramlo_util_getpid());
}

void bramlo_setup_write_pidfile(int pid) {
  char path[kPathSize];
  if (bramlo_util_base_path(path, sizeof path, bramlo_config.base_directory, "bramlo.pid") != 0)
    return;
  FILE* file = bramlo_util_fopen_for_writing(path);
  if (file == nullptr) return;
  std::fprintf(file, "%d", pid);
  std::fclose(file);
}

// The command line: the -c pre-scan, the single-letter options, usage and the version text.
#include "app/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/lifecycle.h"
#include "app/protocol.h"
#include "app/util.h"

namespace {

constexpr const char* kUsage[] = {
    // One element: the parentheses keep clang's -Wstring-concatenation quiet.
    ("This is bramlo " BRAMLO_VERSION),
    "bramlo <options>",
    "Options:",
    "\t-B (Background (daemon mode))",
    "\t-b <stream bitrate>",
    "\t-C <crossfade seconds>",
    "\t-c <configfile>",
    "\t-D <base directory>",
    "\t-d <stream description>",
    "\t-f <dumpfile on server>",
    "\t-F <playlist>",
    "\t-g <stream genre>",
    "\t-h <host>",
    "\t-i (use icy headers)",
    "\t-M <interpreter module>",
    "\t-m <mountpoint>",
    "\t-n <stream name>",
    "\t-p <port>",
    "\t-P <password>",
    "\t-R (activate reencoding)",
    "\t-r (randomize playlist)",
    "\t-s (private stream)",
    "\t-S <perl|python|builtin>",
    "\t-t <http|xaudiocast|icy>",
    "\t-u <stream url>",
    "\t-v (verbose output)",
    "\t-H <reencoded sample rate>",
    "\t-N <reencoded number of channels>",
};
static_assert(sizeof kUsage / sizeof kUsage[0] == 28, "the usage text has 28 lines");

// Letters that take no argument; every other letter counts as taking one.
constexpr char kNoArgument[] = "BRrsVv";

// Stream options whose argument is stored as a text or read as a number.
constexpr struct {
  char letter;
  char* bramlo_stream_t::*field;
} kStreamTexts[] = {
    {'d', &bramlo_stream_t::description}, {'f', &bramlo_stream_t::dumpfile},
    {'g', &bramlo_stream_t::genre},       {'h', &bramlo_stream_t::host},
    {'n', &bramlo_stream_t::name},        {'P', &bramlo_stream_t::password},
    {'u', &bramlo_stream_t::url},
};
constexpr struct {
  char letter;
  int bramlo_stream_t::*field;
} kStreamNumbers[] = {
    {'b', &bramlo_stream_t::bitrate},
    {'H', &bramlo_stream_t::out_samplerate},
    {'N', &bramlo_stream_t::out_channels},
    {'p', &bramlo_stream_t::port},
};

// Applies a text or number option of the current stream; false for any other letter.
bool apply_stream_value(bramlo_stream_t* stream, char letter, const char* value) {
  for (const auto& option : kStreamTexts) {
    if (option.letter == letter) {
      bramlo_setup_set_string(&(stream->*option.field), value);
      return true;
    }
  }
  for (const auto& option : kStreamNumbers) {
    if (option.letter == letter) {
      stream->*option.field = std::atoi(value);
      return true;
    }
  }
  return false;
}

// The -t words, exactly as written; -1 for any other word.
int protocol_by_name(const char* word) {
  const bramlo_protocol_t* protocol = bramlo_protocol_by_word(word, false);
  return protocol != nullptr ? protocol->number : -1;
}

}  // namespace

void bramlo_setup_usage(void) {
  for (const char* line : kUsage) std::printf("%s\n", line);
}

void bramlo_setup_version(void) {
  std::printf("bramlo " BRAMLO_VERSION "\n");
  std::printf("Features: LAME libxml Vorbis \n");
  std::printf("System configuration file: /usr/local/etc/bramlo.conf\n");
}

void bramlo_setup_parse_configfile_option(bramlo_config_t* config, char** argv, int argc) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] == '-' && word[1] == 'c') {
      bramlo_setup_set_string(&config->config_file, i + 1 < argc ? argv[i + 1] : nullptr);
      ++i;
    }
  }
}

void bramlo_setup_parse_command_line(bramlo_config_t* config, char** argv, int argc) {
  bramlo_stream_t* stream = config->streams;
  int mounts = 1;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') continue;
    char letter = word[1];
    if (letter != '\0' && std::strchr(kNoArgument, letter) == nullptr && i == argc - 1) {
      std::fprintf(stderr, "Option %c requires an argument!\n", letter);
      bramlo_setup_usage();
      bramlo_setup_shutdown();
    }
    // The argument of an option that takes one; only read by those options.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    switch (letter) {
      case 'B':
        config->background = 1;
        continue;
      case 'R':
        stream->reencode = 1;
        continue;
      case 'r':
        config->playlist.randomize = 1;
        continue;
      case 's':
        stream->is_public = 0;
        continue;
      case 'v':
        config->verbose = 1;
        continue;
      case 'V':
        bramlo_setup_version();
        std::fflush(stdout);
        std::exit(0);
      case 'C':
        bramlo_setup_set_crossfade(config, std::atoi(value));
        break;
      case 'c':
        break;  // the pre-scan has used it
      case 'D':
        bramlo_setup_set_string(&config->base_directory, value);
        break;
      case 'F':
        bramlo_setup_set_string(&config->playlist.file, value);
        break;
      case 'M':
        bramlo_setup_set_string(&config->playlist.module, value);
        break;
      case 'S':
        config->playlist.type = bramlo_playlist_type_by_word(value);
        break;
      case 'm':
        if (mounts++ > 1) {
          bramlo_stream_t* created = bramlo_setup_new_stream();
          if (created == nullptr) {
            std::fprintf(stderr, "Out of memory while adding a stream\n");
            bramlo_setup_shutdown();
          }
          // Linked directly behind the current stream: the records that
          // followed it are no longer part of the list, and are released.
          bramlo_setup_free_streams(stream->next);
          stream->next = created;
          stream = created;
        }
        bramlo_setup_set_string(&stream->mount, value);
        break;
      case 't': {
        int protocol = protocol_by_name(value);
        if (protocol < 0) {
          std::fprintf(stderr, "Unknown protocol %s. Use 'http', 'xaudiocast' or 'icy'.\n", value);
          bramlo_setup_shutdown();
        }
        stream->protocol = protocol;
        break;
      }
      default:
        if (apply_stream_value(stream, letter, value)) {
          // The password is copied; the word itself is overwritten, so that
          // the process's command line does not show it.
          if (letter == 'P') std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
          break;
        }
        // Unknown letters and "-" alone consume nothing.
        bramlo_setup_usage();
        continue;
    }
    ++i;  // the option's argument
  }
}

#ifndef BRAMLO_APP_PROTOCOL_H
#define BRAMLO_APP_PROTOCOL_H

#include <string.h>
#include <strings.h>

#include <string_view>

#include "app/config.h"
#include "client/skrel.h"

/* The words of the settings that the configuration file and the command line
 * name by a word: the login protocols and the playlist types. */

/* The login protocols: the word that names one in the configuration file, on
 * the command line and in the log, the configuration's own number for it
 * (BRAMLO_PROTOCOL_*) and the client library's value (SKREL_PROTOCOL_*). */
typedef struct bramlo_protocol_t {
  const char* word;
  int number;
  unsigned int skrel_value;
} bramlo_protocol_t;

constexpr bramlo_protocol_t kBramloProtocols[] = {
    {"icy", BRAMLO_PROTOCOL_ICY, SKREL_PROTOCOL_ICY},
    {"xaudiocast", BRAMLO_PROTOCOL_XAUDIOCAST, SKREL_PROTOCOL_XAUDIOCAST},
    {"http", BRAMLO_PROTOCOL_HTTP, SKREL_PROTOCOL_HTTP},
};

/* The protocol a word names, compared exactly or ignoring letter case; NULL
 * for a missing word or one that names none. */
inline const bramlo_protocol_t* bramlo_protocol_by_word(const char* word, bool ignore_case) {
  if (word == nullptr) return nullptr;
  for (const bramlo_protocol_t& p : kBramloProtocols)
    if ((ignore_case ? strcasecmp(word, p.word) : strcmp(word, p.word)) == 0) return &p;
  return nullptr;
}

/* The protocol of a configuration number; xaudiocast for a number that names
 * none. */
constexpr const bramlo_protocol_t& bramlo_protocol_by_number(int number) {
  for (const bramlo_protocol_t& p : kBramloProtocols)
    if (p.number == number) return p;
  return kBramloProtocols[BRAMLO_PROTOCOL_XAUDIOCAST];
}

static_assert(bramlo_protocol_by_number(BRAMLO_PROTOCOL_ICY).skrel_value == SKREL_PROTOCOL_ICY);
static_assert(bramlo_protocol_by_number(BRAMLO_PROTOCOL_HTTP).skrel_value == SKREL_PROTOCOL_HTTP);
static_assert(bramlo_protocol_by_number(-1).number == BRAMLO_PROTOCOL_XAUDIOCAST);
static_assert(bramlo_protocol_by_number(7).skrel_value == SKREL_PROTOCOL_XAUDIOCAST);

/* The playlist types: the word that names one ("Type" in the configuration
 * file, -S on the command line) and the configuration's number for it
 * (BRAMLO_PLAYLIST_*). */
typedef struct bramlo_playlist_type_t {
  const char* word;
  int number;
} bramlo_playlist_type_t;

constexpr bramlo_playlist_type_t kBramloPlaylistTypes[] = {
    {"builtin", BRAMLO_PLAYLIST_BUILTIN},
    {"python", BRAMLO_PLAYLIST_PYTHON},
    {"perl", BRAMLO_PLAYLIST_PERL},
};

/* The type a word names, compared exactly (letter case counts); the builtin
 * type for a missing word or one that names none. */
constexpr int bramlo_playlist_type_by_word(const char* word) {
  if (word == nullptr) return BRAMLO_PLAYLIST_BUILTIN;
  for (const bramlo_playlist_type_t& t : kBramloPlaylistTypes)
    if (std::string_view(word) == t.word) return t.number;
  return BRAMLO_PLAYLIST_BUILTIN;
}

static_assert(bramlo_playlist_type_by_word("perl") == BRAMLO_PLAYLIST_PERL);
static_assert(bramlo_playlist_type_by_word("Python") == BRAMLO_PLAYLIST_BUILTIN);
static_assert(bramlo_playlist_type_by_word(nullptr) == BRAMLO_PLAYLIST_BUILTIN);

#endif

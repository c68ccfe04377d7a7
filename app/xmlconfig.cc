// The XML configuration file: finding it, checking the document and applying its elements.
#include "app/xmlconfig.h"

#include <errno.h>
#include <libxml/parser.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/log.h"
#include "app/protocol.h"
#include "app/util.h"
#include "app/xmlconfig_internal.h"
#include "support/scoped.h"

namespace {

// Counts the terminating null: bramlo_util_base_path takes a path of up to 1023 characters into
// such a buffer and refuses a longer one rather than cutting it. It also sizes the buffer for the
// system's error message.
constexpr size_t kPathSize = 1024;

using value_ptr = owned_ptr<char, bramlo_util_free>;

// Letter case counts, so a "port" element does not match the "Port" row and ends up in the log as
// unknown.
bool named(xmlNodePtr node, const char* name) {
  return node->name != nullptr && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Stands in "(null)" for a missing name, because the result goes to a %s of a log line.
const char* node_name(xmlNodePtr node) {
  return bramlo_util_nullcheck(reinterpret_cast<const char*>(node->name));
}

// An element without text is not skipped here, unlike in set_integer: the null goes on to
// bramlo_setup_set_string. The value is released on return, so the field must not be left pointing
// at it.
void set_text(xmlDocPtr doc, xmlNodePtr node, char** field) {
  value_ptr value(bramlo_xml_node_value(doc, node));
  bramlo_setup_set_string(field, value.get());
}

// An integer element without text leaves its field as it was.
void set_integer(xmlDocPtr doc, xmlNodePtr node, int* field) {
  value_ptr value(bramlo_xml_node_value(doc, node));
  // atoi reads leading digits and gives 0 for text without a number: "128k" stores 128, and "yes"
  // stores 0 rather than keeping the old setting.
  if (value) *field = std::atoi(value.get());
}

// Any letter case; xaudiocast for every other word and for none.
int protocol_word(const char* word) {
  const bramlo_protocol_t* protocol = bramlo_protocol_by_word(word, true);
  return protocol != nullptr ? protocol->number : BRAMLO_PROTOCOL_XAUDIOCAST;
}

// The rows of a section's tables, as the command line's option table has
// them: an element's name and the field of the record that it sets, as a text
// or as a number.  An element with a rule of its own gets the section's owner
// (the record itself, or the configuration for the playlist section).
template <typename Record>
struct text_element_t {
  const char* name;
  // A pointer to member names a field without naming a record, so one constant table serves each
  // stream of the list.
  char* Record::*field;
};
template <typename Record>
struct number_element_t {
  const char* name;
  int Record::*field;
};
template <typename Owner>
struct rule_element_t {
  const char* name;
  // A plain function pointer: the lambdas in the rule tables must stay without captures to convert
  // to it.
  void (*apply)(xmlDocPtr doc, xmlNodePtr node, Owner* owner);
};

// The three overloads take the same arguments, so that apply_named can call them alike; the row's
// type picks the overload, and each ignores the pointer it has no use for.
template <typename Record, typename Owner>
void apply(const text_element_t<Record>& row, xmlDocPtr doc, xmlNodePtr node, Record* record,
           Owner*) {
  set_text(doc, node, &(record->*row.field));
}
template <typename Record, typename Owner>
void apply(const number_element_t<Record>& row, xmlDocPtr doc, xmlNodePtr node, Record* record,
           Owner*) {
  set_integer(doc, node, &(record->*row.field));
}
template <typename Record, typename Owner>
void apply(const rule_element_t<Owner>& row, xmlDocPtr doc, xmlNodePtr node, Record*,
           Owner* owner) {
  row.apply(doc, node, owner);
}

// Applies the row of table that names node; false when none does.
template <typename Row, size_t N, typename Record, typename Owner>
bool apply_named(const Row (&table)[N], xmlDocPtr doc, xmlNodePtr node, Record* record,
                 Owner* owner) {
  for (const Row& row : table) {
    if (named(node, row.name)) {
      apply(row, doc, node, record, owner);
      return true;
    }
  }
  return false;
}

// Reads a section's elements from node on; one that no table names is logged
// with the section's unknown line.
template <typename Record, typename Owner, typename... Tables>
void read_section(xmlDocPtr doc, xmlNodePtr node, Record* record, Owner* owner, const char* unknown,
                  const Tables&... tables) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_COMMENT_NODE) continue;
    // The fold tries the tables in the order given and stops at the first that knows the element.
    // The unknown text is used as a format, so it needs exactly one %s, for the name.
    if (!(apply_named(tables, doc, node, record, owner) || ...))
      bramlo_log(unknown, node_name(node));
  }
}

constexpr text_element_t<bramlo_stream_t> kServerTexts[] = {
    {"Hostname", &bramlo_stream_t::host},
    {"Password", &bramlo_stream_t::password},
};
constexpr number_element_t<bramlo_stream_t> kServerNumbers[] = {
    {"Port", &bramlo_stream_t::port},
};
constexpr rule_element_t<bramlo_stream_t> kServerRules[] = {
    {"Protocol",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_stream_t* s) {
       // An empty Protocol element gives a null value, which still sets the field, to xaudiocast.
       value_ptr value(bramlo_xml_node_value(d, n));
       s->protocol = protocol_word(value.get());
     }},
};

constexpr text_element_t<bramlo_stream_t> kStreamTexts[] = {
    {"Name", &bramlo_stream_t::name},
    {"Genre", &bramlo_stream_t::genre},
    {"Description", &bramlo_stream_t::description},
    {"URL", &bramlo_stream_t::url},
    {"Mountpoint", &bramlo_stream_t::mount},
    {"Dumpfile", &bramlo_stream_t::dumpfile},
};
constexpr number_element_t<bramlo_stream_t> kStreamNumbers[] = {
    {"Bitrate", &bramlo_stream_t::bitrate},       {"Public", &bramlo_stream_t::is_public},
    {"Reencode", &bramlo_stream_t::reencode},     {"Samplerate", &bramlo_stream_t::out_samplerate},
    {"Channels", &bramlo_stream_t::out_channels},
};
// Server is nested in Stream and fills the same stream record. An empty Server element has no
// children, and read_section then does nothing.
constexpr rule_element_t<bramlo_stream_t> kStreamRules[] = {
    {"Server", [](xmlDocPtr d, xmlNodePtr n,
                  bramlo_stream_t* s) { bramlo_xml_parse_server(d, n->xmlChildrenNode, s); }},
};

constexpr text_element_t<bramlo_playlist_t> kPlaylistTexts[] = {
    {"File", &bramlo_playlist_t::file},
    {"Module", &bramlo_playlist_t::module},
};
constexpr number_element_t<bramlo_playlist_t> kPlaylistNumbers[] = {
    {"Randomize", &bramlo_playlist_t::randomize},
};
// The owner is the whole configuration here, since bramlo_setup_set_crossfade needs more than the
// playlist record.
constexpr rule_element_t<bramlo_config_t> kPlaylistRules[] = {
    {"Type",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) {
       value_ptr value(bramlo_xml_node_value(d, n));
       // Unlike Protocol, the word must match in letter case: "perl" selects perl, but "Perl" or
       // an empty element selects builtin.
       c->playlist.type = bramlo_playlist_type_by_word(value.get());
     }},
    {"Crossfade",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) {
       // set_integer leaves its target alone when the element has no text, so an empty Crossfade
       // passes 0 on.
       int seconds = 0;
       set_integer(d, n, &seconds);
       bramlo_setup_set_crossfade(c, seconds);
     }},
};

constexpr text_element_t<bramlo_config_t> kExecutionTexts[] = {
    {"BaseDirectory", &bramlo_config_t::base_directory},
};
constexpr number_element_t<bramlo_config_t> kExecutionNumbers[] = {
    {"Background", &bramlo_config_t::background},
    {"Verbose", &bramlo_config_t::verbose},
};

}  // namespace

// Null means no node or no text, never a failed copy, because bramlo_util_strdup ends the program
// when memory is short. The caller owns the result.
char* bramlo_xml_node_value(xmlDocPtr doc, xmlNodePtr node) {
  if (node == nullptr) return nullptr;
  xmlChar* text = xmlNodeListGetString(doc, node->xmlChildrenNode, 1);
  if (text == nullptr) return nullptr;
  // The library's string has to go back through xmlFree, while callers release theirs with
  // bramlo_util_free; hence the copy.
  char* copy = bramlo_util_strdup(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return copy;
}

void bramlo_xml_parse_server(xmlDocPtr doc, xmlNodePtr node, bramlo_stream_t* stream) {
  read_section(doc, node, stream, stream, "Unknown Server keyword: %s", kServerTexts,
               kServerNumbers, kServerRules);
}

void bramlo_xml_parse_stream(xmlDocPtr doc, xmlNodePtr node, bramlo_stream_t* stream) {
  read_section(doc, node, stream, stream, "Unknown Stream keyword: %s", kStreamTexts,
               kStreamNumbers, kStreamRules);
}

void bramlo_xml_parse_playlist(xmlDocPtr doc, xmlNodePtr node, bramlo_config_t* config) {
  read_section(doc, node, &config->playlist, config, "Unknown playlist keyword: %s", kPlaylistTexts,
               kPlaylistNumbers, kPlaylistRules);
}

void bramlo_xml_parse_execution(xmlDocPtr doc, xmlNodePtr node, bramlo_config_t* config) {
  read_section(doc, node, config, config, "Unknown Execution keyword: %s", kExecutionTexts,
               kExecutionNumbers);
}

int bramlo_xml_parse_config(const char* path, bramlo_config_t* config) {
  // The tree is freed on each return path, so no node or name pointer may outlive this call.
  owned_ptr<xmlDoc, xmlFreeDoc> doc(xmlParseFile(path));
  if (!doc) {
    bramlo_log_error("XML Parser: Error while parsing %s", path);
    return 0;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    bramlo_log_error("XML Parser: Empty documenent %s", path);
    return 0;
  }
  // Asks whether the namespace is declared on the root, as the default or with a prefix; the
  // elements' own namespaces are not compared.
  if (xmlSearchNsByHref(doc.get(), root, reinterpret_cast<const xmlChar*>(BRAMLO_XML_NAMESPACE)) ==
      nullptr) {
    bramlo_log_error("XML Parser: Document of invalid type, no bramlo namespace found");
    return 0;
  }
  if (!named(root, "Configuration")) {
    bramlo_log_error("XML Parser: Document of invalid type, root node is not 'Configuration'");
    return 0;
  }
  // The checks above come before the first change, so a result of 0 leaves config untouched. The
  // list must already hold one record: the first Stream section fills it and each later one
  // appends its own, so three sections need two new records.
  bramlo_stream_t* stream = config->streams;
  int streams_seen = 0;
  for (xmlNodePtr node = root->xmlChildrenNode; node != nullptr; node = node->next) {
    if (node->type == XML_COMMENT_NODE) continue;
    if (named(node, "Stream")) {
      if (streams_seen > 0) {
        bramlo_stream_t* created = bramlo_setup_new_stream();
        if (created == nullptr) {
          bramlo_log("Out of memory, skipping a Stream section");
          // Neither stream nor streams_seen has moved, so the previous stream keeps its settings
          // and the next section is linked after it.
          continue;
        }
        stream->next = created;
        stream = created;
      }
      bramlo_xml_parse_stream(doc.get(), node->xmlChildrenNode, stream);
      ++streams_seen;
    } else if (named(node, "Playlist")) {
      bramlo_xml_parse_playlist(doc.get(), node->xmlChildrenNode, config);
    } else if (named(node, "Execution")) {
      bramlo_xml_parse_execution(doc.get(), node->xmlChildrenNode, config);
    } else {
      // An unknown element is logged but does not fail the document.
      bramlo_log("Unknown Node: %s", node_name(node));
    }
  }
  return 1;
}

int bramlo_xml_parse_file(bramlo_config_t* config, const char* path) {
  // The trial open tells a file that cannot be opened from one that does not parse, giving each
  // its own error text.
  if (!bramlo_util_file_readable(path)) {
    char message[kPathSize];
    bramlo_log_error("XML Parser Error: Could not open configfile. [%s]  Error: [%s]",
                     bramlo_util_nullcheck(path),
                     bramlo_util_strerror(errno, message, sizeof message));
    return 0;
  }
  xmlCheckVersion(20626);
  // Must precede the parse: otherwise the blanks between elements could become text nodes, which
  // the section loops would log as unknown.
  xmlKeepBlanksDefault(0);
  return bramlo_xml_parse_config(path, config);
}

void bramlo_setup_parse_config_file(bramlo_config_t* config, const char* name) {
  const char* path = nullptr;
  // Declared at function level because path may point into it until the parse below is done.
  char system_path[kPathSize];
  // The name as given wins over the same name in the system directory.
  if (bramlo_util_file_readable(name)) {
    path = name;
  } else if (name != nullptr &&
             bramlo_util_base_path(system_path, sizeof system_path, BRAMLO_SYSTEM_CONFIG_DIRECTORY,
                                   name) == 0 &&
             bramlo_util_file_readable(system_path)) {
    path = system_path;
  }
  // With neither file readable, the settings stay as they are and nothing is logged.
  if (path == nullptr) return;
  // The error text can contain the file's path, so it is passed as a value; a percent sign in it
  // must not act as a format. A failed parse is logged and start-up goes on.
  if (bramlo_xml_parse_file(config, path) == 0) bramlo_log("%s", bramlo_log_get_error());
}

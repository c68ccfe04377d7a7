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

constexpr size_t kPathSize = 1024;

using value_ptr = owned_ptr<char, bramlo_util_free>;

bool named(xmlNodePtr node, const char* name) {
  return node->name != nullptr && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const char* node_name(xmlNodePtr node) {
  return bramlo_util_nullcheck(reinterpret_cast<const char*>(node->name));
}

void set_text(xmlDocPtr doc, xmlNodePtr node, char** field) {
  value_ptr value(bramlo_xml_node_value(doc, node));
  bramlo_setup_set_string(field, value.get());
}

// An integer element without text leaves its field as it was.
void set_integer(xmlDocPtr doc, xmlNodePtr node, int* field) {
  value_ptr value(bramlo_xml_node_value(doc, node));
  if (value) *field = std::atoi(value.get());
}

// Any letter case; xaudiocast for every other word and for none.
int protocol_word(const char* word) {
  const bramlo_protocol_t* protocol = bramlo_protocol_by_word(word, true);
  return protocol != nullptr ? protocol->number : BRAMLO_PROTOCOL_XAUDIOCAST;
}

// One element of a section: its name, and how it sets its field.
template <typename Record>
struct element_t {
  const char* name;
  void (*apply)(xmlDocPtr doc, xmlNodePtr node, Record* record);
};

template <typename Record, size_t N>
void read_section(xmlDocPtr doc, xmlNodePtr node, Record* record,
                  const element_t<Record> (&table)[N], const char* unknown) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_COMMENT_NODE) continue;
    bool known = false;
    for (const auto& element : table) {
      if (named(node, element.name)) {
        element.apply(doc, node, record);
        known = true;
        break;
      }
    }
    if (!known) bramlo_log(unknown, node_name(node));
  }
}

#define BRAMLO_TEXT(name, field)                                                           \
  {                                                                                        \
    name, [](xmlDocPtr d, xmlNodePtr n, bramlo_stream_t* s) { set_text(d, n, &s->field); } \
  }
#define BRAMLO_INTEGER(name, field)                                                           \
  {                                                                                           \
    name, [](xmlDocPtr d, xmlNodePtr n, bramlo_stream_t* s) { set_integer(d, n, &s->field); } \
  }

const element_t<bramlo_stream_t> kServerElements[] = {
    BRAMLO_TEXT("Hostname", host),
    BRAMLO_INTEGER("Port", port),
    BRAMLO_TEXT("Password", password),
    {"Protocol",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_stream_t* s) {
       value_ptr value(bramlo_xml_node_value(d, n));
       s->protocol = protocol_word(value.get());
     }},
};

const element_t<bramlo_stream_t> kStreamElements[] = {
    {"Server", [](xmlDocPtr d, xmlNodePtr n,
                  bramlo_stream_t* s) { bramlo_xml_parse_server(d, n->xmlChildrenNode, s); }},
    BRAMLO_TEXT("Name", name),
    BRAMLO_TEXT("Genre", genre),
    BRAMLO_TEXT("Description", description),
    BRAMLO_TEXT("URL", url),
    BRAMLO_TEXT("Mountpoint", mount),
    BRAMLO_TEXT("Dumpfile", dumpfile),
    BRAMLO_INTEGER("Bitrate", bitrate),
    BRAMLO_INTEGER("Public", is_public),
    BRAMLO_INTEGER("Reencode", reencode),
    BRAMLO_INTEGER("Samplerate", out_samplerate),
    BRAMLO_INTEGER("Channels", out_channels),
};

#undef BRAMLO_TEXT
#undef BRAMLO_INTEGER

const element_t<bramlo_config_t> kPlaylistElements[] = {
    {"Randomize", [](xmlDocPtr d, xmlNodePtr n,
                     bramlo_config_t* c) { set_integer(d, n, &c->playlist.randomize); }},
    {"Type",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) {
       value_ptr value(bramlo_xml_node_value(d, n));
       c->playlist.type = bramlo_playlist_type_by_word(value.get());
     }},
    {"File",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) { set_text(d, n, &c->playlist.file); }},
    {"Module",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) { set_text(d, n, &c->playlist.module); }},
    {"Crossfade",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) {
       int seconds = 0;
       set_integer(d, n, &seconds);
       bramlo_setup_set_crossfade(c, seconds);
     }},
};

const element_t<bramlo_config_t> kExecutionElements[] = {
    {"Background",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) { set_integer(d, n, &c->background); }},
    {"Verbose",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) { set_integer(d, n, &c->verbose); }},
    {"BaseDirectory",
     [](xmlDocPtr d, xmlNodePtr n, bramlo_config_t* c) { set_text(d, n, &c->base_directory); }},
};

}  // namespace

char* bramlo_xml_node_value(xmlDocPtr doc, xmlNodePtr node) {
  if (node == nullptr) return nullptr;
  xmlChar* text = xmlNodeListGetString(doc, node->xmlChildrenNode, 1);
  if (text == nullptr) return nullptr;
  char* copy = bramlo_util_strdup(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return copy;
}

void bramlo_xml_parse_server(xmlDocPtr doc, xmlNodePtr node, bramlo_stream_t* stream) {
  read_section(doc, node, stream, kServerElements, "Unknown Server keyword: %s");
}

void bramlo_xml_parse_stream(xmlDocPtr doc, xmlNodePtr node, bramlo_stream_t* stream) {
  read_section(doc, node, stream, kStreamElements, "Unknown Stream keyword: %s");
}

void bramlo_xml_parse_playlist(xmlDocPtr doc, xmlNodePtr node, bramlo_config_t* config) {
  read_section(doc, node, config, kPlaylistElements, "Unknown playlist keyword: %s");
}

void bramlo_xml_parse_execution(xmlDocPtr doc, xmlNodePtr node, bramlo_config_t* config) {
  read_section(doc, node, config, kExecutionElements, "Unknown Execution keyword: %s");
}

int bramlo_xml_parse_config(const char* path, bramlo_config_t* config) {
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
  if (xmlSearchNsByHref(doc.get(), root, reinterpret_cast<const xmlChar*>(BRAMLO_XML_NAMESPACE)) ==
      nullptr) {
    bramlo_log_error("XML Parser: Document of invalid type, no bramlo namespace found");
    return 0;
  }
  if (!named(root, "Configuration")) {
    bramlo_log_error("XML Parser: Document of invalid type, root node is not 'Configuration'");
    return 0;
  }
  bramlo_stream_t* stream = config->streams;
  int streams_seen = 0;
  for (xmlNodePtr node = root->xmlChildrenNode; node != nullptr; node = node->next) {
    if (node->type == XML_COMMENT_NODE) continue;
    if (named(node, "Stream")) {
      if (streams_seen > 0) {
        bramlo_stream_t* created = bramlo_setup_new_stream();
        if (created == nullptr) {
          bramlo_log("Out of memory, skipping a Stream section");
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
      bramlo_log("Unknown Node: %s", node_name(node));
    }
  }
  return 1;
}

int bramlo_xml_parse_file(bramlo_config_t* config, const char* path) {
  if (!bramlo_util_file_readable(path)) {
    char message[kPathSize];
    bramlo_log_error("XML Parser Error: Could not open configfile. [%s]  Error: [%s]",
                     bramlo_util_nullcheck(path),
                     bramlo_util_strerror(errno, message, sizeof message));
    return 0;
  }
  xmlCheckVersion(20626);
  xmlKeepBlanksDefault(0);
  return bramlo_xml_parse_config(path, config);
}

void bramlo_setup_parse_config_file(bramlo_config_t* config, const char* name) {
  const char* path = nullptr;
  char system_path[kPathSize];
  if (bramlo_util_file_readable(name)) {
    path = name;
  } else if (name != nullptr &&
             bramlo_util_base_path(system_path, sizeof system_path, BRAMLO_SYSTEM_CONFIG_DIRECTORY,
                                   name) == 0 &&
             bramlo_util_file_readable(system_path)) {
    path = system_path;
  }
  if (path == nullptr) return;
  if (bramlo_xml_parse_file(config, path) == 0) bramlo_log("%s", bramlo_log_get_error());
}

// The head of an HTTP message into variables kept in AVL trees by name.
#include "support/http.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>

#include "support/http_internal.h"
#include "support/scoped.h"

namespace {

// http_parser_parse_request compares the method with these words regardless of letter case and
// stores the spelling given here, so "get" is kept as "GET" in "__req_type".
constexpr struct {
  int type;
  const char* word;
} kRequestTypes[] = {
    {HTTP_REQ_GET, "GET"},       {HTTP_REQ_POST, "POST"}, {HTTP_REQ_HEAD, "HEAD"},
    {HTTP_REQ_SOURCE, "SOURCE"}, {HTTP_REQ_PLAY, "PLAY"}, {HTTP_REQ_STATS, "STATS"},
};

using owned_text = owned_ptr<char, free>;

// A writable, terminated copy of exactly len bytes.
owned_text copy_of(const char* data, size_t len) {
  owned_text copy(static_cast<char*>(malloc(len + 1)));
  if (copy) {
    memcpy(copy.get(), data, len);
    copy.get()[len] = '\0';
  }
  return copy;
}

// Cuts a line into fields at runs of blanks, each blank becoming a
// terminator; fields[0] starts at the line's first character.  With
// keep_last the scan stops where field max_fields - 1 begins, which then
// runs to the end of the line; otherwise later fields are cut off.
int split_fields(char* line, char** fields, int max_fields, bool keep_last) {
  int found = 1;
  fields[0] = line;
  bool blank = false;
  for (char* c = line; *c != '\0'; c++) {
    if (*c == ' ') {
      blank = true;
      *c = '\0';
    } else if (blank) {
      blank = false;
      if (found == max_fields) continue;
      fields[found++] = c;
      // Stopping here leaves the last field's own blanks untouched: "HTTP/1.0 404 Not Found" with
      // three fields gives "HTTP/1.0", "404" and "Not Found".
      if (keep_last && found == max_fields) break;
    }
  }
  return found;
}

// A message head on its private copy, split into lines and the first line
// into three fields.
struct message_head {
  // lines and fields point into this copy, so they are valid only while the head lives; whatever
  // the parser keeps must be duplicated.
  owned_text copy;
  char* lines[HTTP_MAX_LINES] = {};
  int count = 0;
  char* fields[3] = {};
  int found = 0;
};

// False when data is null or memory runs out. An empty message still succeeds, with one empty
// field; fields that were not found stay null.
bool read_head(const char* data, size_t len, bool keep_last, message_head* head) {
  if (data == nullptr) return false;
  head->copy = copy_of(data, len);
  if (!head->copy) return false;
  head->count = http_split_lines(head->copy.get(), len, head->lines);
  head->found = split_fields(head->lines[0], head->fields, 3, keep_last);
  return true;
}

// Stores a variable under a name, replacing an earlier one. The new record is complete before the
// old one is deleted, so running out of memory for it leaves the earlier value in place.
// value_owned may be null.
void set_in(avl_tree* tree, const char* name, char* value_owned) {
  // Takes value_owned in every case.
  http_var* var = new (std::nothrow) http_var();
  char* name_copy = strdup(name);
  if (var == nullptr || name_copy == nullptr) {
    delete var;
    free(name_copy);
    free(value_owned);
    return;
  }
  var->name = name_copy;
  var->value = value_owned;
  http_var key = {const_cast<char*>(name), nullptr};
  // The tree accepts equal keys side by side, so this deletion is what keeps a single value per
  // name.
  avl_delete(tree, &key, http_var_free);
  if (avl_insert(tree, var) != 0) http_var_free(var);
}

// The result belongs to the tree and is valid until the name is set again or the parser is
// cleared. Null means either an absent name or a stored null value.
const char* get_in(avl_tree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return nullptr;
  http_var key = {const_cast<char*>(name), nullptr};
  void* found = nullptr;
  if (avl_get_by_key(tree, &key, &found) != 0) return nullptr;
  return static_cast<http_var*>(found)->value;
}

}  // namespace

http_parser* http_parser_new(void) { return new (std::nothrow) http_parser(); }

// Overwrites uri and both trees without releasing them, so a parser already in use must go through
// http_parser_clear first. The defaults are copied. Header names are stored in lower case and
// compared exactly, so only a default with a lower-case name is replaced by a header.
void http_parser_init(http_parser* parser, http_var_list* defaults) {
  if (parser == nullptr) return;
  parser->req_type = HTTP_REQ_NONE;
  parser->uri = nullptr;
  parser->vars = avl_tree_new(http_var_compare, nullptr);
  parser->queryvars = avl_tree_new(http_var_compare, nullptr);
  for (http_var_list* v = defaults; v != nullptr; v = v->next)
    http_parser_set_var(parser, v->name, v->value);
}

void http_parser_clear(http_parser* parser) {
  if (parser == nullptr) return;
  parser->req_type = HTTP_REQ_NONE;
  free(parser->uri);
  parser->uri = nullptr;
  avl_tree_free(parser->vars, http_var_free);
  avl_tree_free(parser->queryvars, http_var_free);
  parser->vars = nullptr;
  parser->queryvars = nullptr;
}

void http_parser_free(http_parser* parser) {
  http_parser_clear(parser);
  delete parser;
}

void http_parser_set_var(http_parser* parser, const char* name, const char* value) {
  if (parser == nullptr || parser->vars == nullptr || name == nullptr || value == nullptr) return;
  // Copied before set_in deletes the old record, so value may be the pointer that
  // http_parser_get_var returned for this same name.
  char* value_copy = strdup(value);
  if (value_copy == nullptr) return;
  set_in(parser->vars, name, value_copy);
}

void http_parser_set_query_param(http_parser* parser, const char* name, const char* value) {
  if (parser == nullptr || parser->queryvars == nullptr || name == nullptr || value == nullptr)
    return;
  // A value that cannot be unescaped is stored as null.
  set_in(parser->queryvars, name, http_unescape(value));
}

const char* http_parser_get_var(http_parser* parser, const char* name) {
  return parser == nullptr ? nullptr : get_in(parser->vars, name);
}

const char* http_parser_get_query_param(http_parser* parser, const char* name) {
  return parser == nullptr ? nullptr : get_in(parser->queryvars, name);
}

// Cuts the buffer in place and returns the number of lines ended by a newline; text after the last
// newline is not counted. "A\r\nB: 1\r\n\r\n" gives 2 lines, "A" and "B: 1".
int http_split_lines(char* buffer, size_t len, char** lines) {
  int count = 0;
  lines[0] = buffer;
  for (size_t i = 0; i < len; i++) {
    if (buffer[i] == '\r') {
      buffer[i] = '\0';
    } else if (buffer[i] == '\n') {
      buffer[i] = '\0';
      // Returning before lines[count] is written keeps the index inside the array of
      // HTTP_MAX_LINES entries.
      if (++count >= HTTP_MAX_LINES) return HTTP_MAX_LINES;
      if (i + 1 < len) {
        if (buffer[i + 1] == '\n' || buffer[i + 1] == '\r') break;  // the blank line
        lines[count] = &buffer[i + 1];
      }
    }
  }
  return count;
}

void http_parse_header_lines(http_parser* parser, char** lines, int count) {
  for (int l = 1; l < count; l++) {
    char* line = lines[l];
    char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    char* value = colon;
    while (*value == ':') *value++ = '\0';
    while (*value == ' ') value++;
    if (*value == '\0') continue;
    http_parser_set_var(parser, http_lowercase(line), value);
  }
}

int http_parser_parse_response(http_parser* parser, const char* data, size_t len, const char* uri) {
  // Version, code, and the reason phrase with its inner blanks.
  message_head head;
  if (parser == nullptr || !read_head(data, len, true, &head) || head.found < 3) return 0;
  char** fields = head.fields;

  http_parser_set_var(parser, "__errorcode", fields[1]);
  long code = strtol(fields[1], nullptr, 10);
  // A code that is not a number reads as 0 and so counts as an error too.
  if (code < 200 || code > 299) http_parser_set_var(parser, "__errormessage", fields[2]);
  http_parser_set_var(parser, "__uri", uri);
  http_parser_set_var(parser, "__req_type", "NONE");
  http_parse_header_lines(parser, head.lines, head.count);
  return 1;
}

// Returns 1 only for a known method, a URI and a protocol with a version. On 0 the parts read up
// to that point stay in the parser: an unknown method, for instance, still leaves uri,
// "__protocol" and "__version" set, but no headers.
int http_parser_parse_request(http_parser* parser, const char* data, size_t len) {
  message_head head;
  if (parser == nullptr || !read_head(data, len, false, &head)) return 0;
  char* method = head.fields[0];
  char* uri = head.fields[1];
  char* protocol = head.fields[2];

  parser->req_type = HTTP_REQ_UNKNOWN;
  const char* word = nullptr;
  for (const auto& t : kRequestTypes) {
    if (strcasecmp(method, t.word) == 0) {
      parser->req_type = t.type;
      word = t.word;
      break;
    }
  }
  if (uri == nullptr || *uri == '\0') return 0;
  char* query = strchr(uri, '?');
  if (query != nullptr) {
    // Must precede the cut at "?". For "/a?x=1", "__rawuri" is "/a?x=1", uri becomes "/a" and the
    // query parameter x is "1". Without a query "__rawuri" is not set.
    http_parser_set_var(parser, "__rawuri", uri);
    *query++ = '\0';
    http_parse_query(parser, query);
  }
  free(parser->uri);
  parser->uri = strdup(uri);

  if (protocol == nullptr) return 0;
  char* slash = strchr(protocol, '/');
  // Needs text on both sides of the slash: "HTTP/1.0" splits into "HTTP" and "1.0".
  if (slash == nullptr || slash == protocol || slash[1] == '\0') return 0;
  *slash = '\0';
  http_parser_set_var(parser, "__protocol", protocol);
  http_parser_set_var(parser, "__version", slash + 1);

  if (word == nullptr) return 0;
  http_parser_set_var(parser, "__req_type", word);
  http_parser_set_var(parser, "__uri", parser->uri);
  http_parse_header_lines(parser, head.lines, head.count);
  return 1;
}

// Cuts the query in place. "a=1=2&b&c=" stores "2" for a, nothing for b, which has no "=", and an
// empty text for c. A repeated name keeps its last value.
void http_parse_query(http_parser* parser, char* query) {
  if (query == nullptr || *query == '\0') return;
  for (char* param = query; param != nullptr;) {
    char* amp = strchr(param, '&');
    // Ending the parameter first keeps the search for "=" from running into the next one.
    if (amp != nullptr) *amp = '\0';
    // The name ends at the first "=", the value starts after the last.
    char* value = nullptr;
    for (char* c = strchr(param, '='); c != nullptr; c = strchr(c + 1, '=')) {
      *c = '\0';
      value = c + 1;
    }
    if (value != nullptr) http_parser_set_query_param(parser, param, value);
    param = amp != nullptr ? amp + 1 : nullptr;
  }
}

// Returns a new text that the caller frees. "a%2Fb+c#d" becomes "a/b c": reading stops at a
// literal "#", while "%23" still yields one. A "%" without two hex digits after it makes the whole
// result null.
char* http_unescape(const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  // Each escape shrinks three characters to one, so the input's length is always enough.
  char* result = static_cast<char*>(malloc(len + 1));
  if (result == nullptr) return nullptr;
  char* out = result;
  for (size_t i = 0; i < len && text[i] != '#'; i++) {
    if (text[i] == '+') {
      *out++ = ' ';
    } else if (text[i] == '%') {
      int high = i + 2 < len ? http_hex_value(text[i + 1]) : -1;
      int low = i + 2 < len ? http_hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        free(result);
        return nullptr;
      }
      *out++ = static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      *out++ = text[i];
    }
  }
  *out = '\0';
  return result;
}

int http_hex_value(int character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

char* http_lowercase(char* text) {
  // Goes through unsigned char because tolower is undefined for negative values other than EOF,
  // which bytes above 127 would be where char is signed.
  for (unsigned char* c = reinterpret_cast<unsigned char*>(text); *c != '\0'; c++)
    *c = static_cast<unsigned char>(tolower(*c));
  return text;
}

// Orders by exact bytes, so lookups are case-sensitive; header variables must be asked for in
// lower case.
int http_var_compare(void*, void* a, void* b) {
  return strcmp(static_cast<http_var*>(a)->name, static_cast<http_var*>(b)->name);
}

// The trees' release function. The value may be null, as after a failed unescape.
int http_var_free(void* p) {
  auto* var = static_cast<http_var*>(p);
  if (var == nullptr) return 1;
  free(var->name);
  free(var->value);
  delete var;
  return 1;
}

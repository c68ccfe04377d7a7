#ifndef BRAMLO_SUPPORT_HTTP_H
#define BRAMLO_SUPPORT_HTTP_H

#include <stddef.h>

#include "support/avl.h"

/* Parses the head of an HTTP message (first line and header lines) into named
 * variables.  Header names are lower-cased; values are kept as they stand.
 * Special variables: "__errorcode", "__errormessage" (codes outside
 * 200..299), "__uri", "__req_type", and for requests "__protocol",
 * "__version" and "__rawuri".  At most 32 lines of a head are used.  A parser
 * belongs to one thread at a time; nothing here locks, logs or prints. */

enum {
  HTTP_REQ_NONE = 0,
  HTTP_REQ_GET = 1,
  HTTP_REQ_POST = 2,
  HTTP_REQ_HEAD = 3,
  HTTP_REQ_SOURCE = 4,
  HTTP_REQ_PLAY = 5,
  HTTP_REQ_STATS = 6,
  HTTP_REQ_UNKNOWN = 7
};

/* Lines of a head that are looked at: the first line and 31 header lines. */
enum { HTTP_MAX_LINES = 32 };

typedef struct http_var http_var;
typedef http_var http_var_t;
struct http_var {
  char* name;  /* owned */
  char* value; /* owned; null for a query value that could not be unescaped */
};

/* A list of default variables for http_parser_init. */
typedef struct http_var_list http_var_list;
typedef http_var_list http_var_list_t;
struct http_var_list {
  char* name;
  char* value;
  http_var_list* next;
};

typedef struct http_parser http_parser;
typedef http_parser http_parser_t;
struct http_parser {
  int req_type;        /* HTTP_REQ_*; 0 after init and for responses */
  char* uri;           /* request path without its query; owned, else null */
  avl_tree* vars;      /* http_var, by name */
  avl_tree* queryvars; /* http_var, by name */
};

/* A new, uninitialised parser, or null when memory runs out. */
http_parser* http_parser_new(void);
/* Empties the record, makes its two trees and sets the defaults (may be null)
 * in list order.  When the trees cannot be made they stay null, and the
 * parsers and setters then fail or store nothing. */
void http_parser_init(http_parser* parser, http_var_list* defaults);
/* Frees the URI and both trees with every variable; the record must be
 * initialised again before further use. */
void http_parser_clear(http_parser* parser);
/* http_parser_clear, then frees the record.  A null parser is ignored. */
void http_parser_free(http_parser* parser);

/* Parse exactly len bytes (need not be terminated); 1 parsed, 0 not a valid
 * response / request.  uri: stored as "__uri" of a response (may be null). */
int http_parser_parse_response(http_parser* parser, const char* data, size_t len, const char* uri);
int http_parser_parse_request(http_parser* parser, const char* data, size_t len);

/* Store copies, replacing a variable of the same name; a null name or value
 * stores nothing.  Query values are stored unescaped. */
void http_parser_set_var(http_parser* parser, const char* name, const char* value);
void http_parser_set_query_param(http_parser* parser, const char* name, const char* value);
/* The stored value, owned by the parser and valid until the variable is
 * replaced or the parser cleared; null when absent. */
const char* http_parser_get_var(http_parser* parser, const char* name);
const char* http_parser_get_query_param(http_parser* parser, const char* name);

#endif

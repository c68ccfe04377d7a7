/* The steps of the HTTP message parser, which work on a private, writable
 * copy of the head.  Never included from outside support/http.cc (tests and
 * fuzz harnesses excepted). */
#ifndef BRAMLO_SUPPORT_HTTP_INTERNAL_H
#define BRAMLO_SUPPORT_HTTP_INTERNAL_H

#include <stddef.h>

#include "support/http.h"

/* Splits buffer in place into lines[HTTP_MAX_LINES]; the number of lines
 * ended by a line feed before the blank line, the end or the 32nd line. */
int http_split_lines(char* buffer, size_t len, char** lines);
void http_parse_header_lines(http_parser* parser, char** lines, int count);
void http_parse_query(http_parser* parser, char* query);
/* A new unescaped copy ("+" blank, "%XX" byte, "#" ends), or null for a
 * malformed "%" or no memory.  The caller frees it. */
char* http_unescape(const char* text);
int http_hex_value(int character);
char* http_lowercase(char* text);
int http_var_compare(void* compare_arg, void* a, void* b);
int http_var_free(void* var);

#endif

// Feeds arbitrary bytes to the response and the request parsers, then reads
// every variable back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "support/http.h"

namespace {

// The volatile result keeps the compiler from dropping the strlen calls, which read each string up
// to its terminator. A variable can have a null value, which counts as length zero.
int touch(void* key, void*) {
  auto* var = static_cast<http_var*>(key);
  volatile size_t n = strlen(var->name) + (var->value != nullptr ? strlen(var->value) : 0);
  (void)n;
  return 0;
}

void read_back(http_parser* parser) {
  avl_walk_inorder(parser->vars, touch, nullptr);
  avl_walk_inorder(parser->queryvars, touch, nullptr);
  avl_verify(parser->vars);
  // A lookup by name as well, whether or not the parse stored such a variable.
  http_parser_get_var(parser, "__errorcode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  http_parser* parser = http_parser_new();
  if (parser == nullptr) return 0;
  http_parser_init(parser, nullptr);
  http_parser_parse_response(parser, text, size, "/mount");
  read_back(parser);
  http_parser_free(parser);

  // The request pass gets a parser of its own, so nothing the response pass stored can reach it.
  parser = http_parser_new();
  if (parser == nullptr) return 0;
  http_parser_init(parser, nullptr);
  http_parser_parse_request(parser, text, size);
  read_back(parser);
  http_parser_free(parser);
  return 0;
}

// Ordered text dictionaries and URL encoding.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "client/skrel_internal.h"

namespace {

// Keeps text pairs in a singly linked list in the order they were first set, and writes text or
// whole lists in percent-encoded form. The head node is itself an entry: while it has no key the
// list is empty, and the first set fills it instead of appending. Encoded results are built in a
// std::string, then copied to malloc memory that the caller releases with free.
constexpr char kHexDigits[] = "0123456789abcdef";

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_path_char(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
}

// Appends text to out, percent-encoding every byte that keep() refuses.
template <typename Keep>
void encode_into(std::string& out, const char* text, Keep keep) {
  // Bytes are read as unsigned so that the shift below yields an index from 0 to 15: 0xE9 becomes
  // "%e9".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (keep(*p)) {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kHexDigits[*p >> 4];
      out += kHexDigits[*p & 15];
    }
  }
}

char* copy_out(const std::string& text) {
  char* out = static_cast<char*>(malloc(text.size() + 1));
  if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

template <typename Keep>
char* encode(const char* text, Keep keep) {
  if (text == nullptr) return nullptr;
  try {
    std::string out;
    encode_into(out, text, keep);
    return copy_out(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Fills a node's key and value.  A failed key copy leaves the node without a
// key; a failed value copy leaves the key without a value.
int fill(skrel_dict* node, const char* key, const char* value) {
  if (node->key == nullptr && skrel_store_text(&node->key, key) != SKREL_OK)
    return SKREL_ERR_MEMORY;
  return skrel_store_text(&node->value, value);
}

}  // namespace

skrel_dict* skrel_dict_new(void) { return new (std::nothrow) skrel_dict(); }

void skrel_dict_free(skrel_dict* dict) {
  while (dict != nullptr) {
    // The successor is read first because the node is gone after the delete.
    skrel_dict* next = dict->next;
    free(dict->key);
    free(dict->value);
    delete dict;
    dict = next;
  }
}

int skrel_dict_set(skrel_dict* dict, const char* key, const char* value) {
  if (dict == nullptr || key == nullptr || value == nullptr) return SKREL_ERR_ARGUMENT;
  skrel_dict* last = dict;
  for (skrel_dict* node = dict; node != nullptr; node = node->next) {
    // A node is linked only once its key is stored, so only a lone head can lack one; taking it
    // cannot hide a later duplicate.
    if (node->key == nullptr || strcmp(node->key, key) == 0) return fill(node, key, value);
    last = node;
  }
  skrel_dict* node = new (std::nothrow) skrel_dict();
  if (node == nullptr) return SKREL_ERR_MEMORY;
  if (skrel_store_text(&node->key, key) != SKREL_OK) {
    delete node;
    return SKREL_ERR_MEMORY;
  }
  // Linked before the value is copied, so that the list owns the node even if that copy fails.
  last->next = node;
  return skrel_store_text(&node->value, value);
}

// The result still belongs to the dictionary; null means either no such key or a key without a
// value.
const char* skrel_dict_get(const skrel_dict* dict, const char* key) {
  if (key == nullptr) return nullptr;
  for (; dict != nullptr; dict = dict->next)
    if (dict->key != nullptr && strcmp(dict->key, key) == 0) return dict->value;
  return nullptr;
}

char* skrel_url_encode(const char* text) { return encode(text, is_alnum); }

char* skrel_url_encode_path(const char* text) { return encode(text, is_path_char); }

// With '&', the pairs a="x y" and b="1" give "a=x%20y&b=1". Null means no keys or no memory.
char* skrel_dict_urlencode(const skrel_dict* dict, char delim) {
  try {
    std::string out;
    bool first = true;
    for (; dict != nullptr; dict = dict->next) {
      if (dict->key == nullptr) continue;
      if (!first) out += delim;
      first = false;
      encode_into(out, dict->key, is_alnum);
      if (dict->value != nullptr) {
        out += '=';
        encode_into(out, dict->value, is_alnum);
      }
    }
    return first ? nullptr : copy_out(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

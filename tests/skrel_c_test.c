// The public header of libskrel compiles as C and its basic calls work.
#include <stdio.h>
#include <string.h>

#include "client/skrel.h"

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  skrel_t* handle = skrel_new();
  skrel_metadata_t* metadata = skrel_metadata_new();
  CHECK(handle != NULL && metadata != NULL);
  CHECK(skrel_set_mount(handle, "live") == SKREL_OK);
  CHECK(strcmp(skrel_get_mount(handle), "/live") == 0);
  CHECK(skrel_set_protocol(handle, SKREL_PROTOCOL_ICY) == SKREL_OK);
  CHECK(skrel_set_format(handle, 9) == SKREL_ERR_UNSUPPORTED);
  CHECK(strcmp(skrel_get_error(handle), "This libskrel doesn't support the requested option") == 0);
  CHECK(skrel_send(handle, (const unsigned char*)"x", 1) == SKREL_ERR_NOT_CONNECTED);
  CHECK(skrel_metadata_add(metadata, "song", "x") == SKREL_OK);
  CHECK(strcmp(skrel_version(NULL, NULL, NULL), "2.2.1") == 0);
  skrel_metadata_free(metadata);
  skrel_free(handle);
  skrel_shutdown();
  return 0;
}

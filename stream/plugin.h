#ifndef BRAMLO_STREAM_PLUGIN_H
#define BRAMLO_STREAM_PLUGIN_H

#include <stdint.h>

#include "stream/input.h"

/* A PCM plug-in.  The send loop hands every decoded chunk to each plug-in of
 * the configuration's list in turn, between decoding and encoding.  Every
 * operation runs on the main thread.  A plug-in's record is its own static
 * instance: the configuration points at it and never releases it. */

typedef struct bramlo_plugin_t bramlo_plugin_t;

struct bramlo_plugin_t {
  const char* name; /* the plug-in's name, e.g. "crossfade" */
  /* Allocates what the plug-in needs; 0 on success, negative on failure (the
   * error text is then set and start-up drops the plug-in from the list). */
  int (*init)(void);
  /* A decoded track is about to start; input is that track's record. */
  void (*new_track)(bramlo_input_t* input);
  /* Processes samples samples at the start of the two channel buffers in
   * place; returns the number of samples now valid at the start of both. */
  int (*process)(int samples, int16_t* left, int16_t* right);
  /* Releases everything; also safe when init never ran or failed. */
  void (*shutdown)(void);
  bramlo_plugin_t* next; /* the next plug-in of the list, or NULL */
};

#endif

// The Ogg format plug-in.  This build carries none yet: opening it fails, so
// a login with the Ogg format ends unconnected and nothing is sent.
#include "client/skrel_internal.h"

int skrel_ogg_open(skrel_t* self) { return skrel_record(self, SKREL_ERR_UNSUPPORTED); }

# bramlo_fuzz(ogg_fuzz LIBS ...)

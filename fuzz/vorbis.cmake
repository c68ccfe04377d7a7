# bramlo_fuzz(vorbis_fuzz LIBS ...)

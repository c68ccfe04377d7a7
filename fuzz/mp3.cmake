# bramlo_fuzz(mp3_fuzz LIBS ...)

# The Ogg format plug-in with its Vorbis and Theora timing.
bramlo_fuzz(ogg_pages_fuzz LIBS skrel)

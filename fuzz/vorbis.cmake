# The Ogg Vorbis reader.
bramlo_fuzz(vorbis_reader_fuzz LIBS bramlo_stream bramlo_app)

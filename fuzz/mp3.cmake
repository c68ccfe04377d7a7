# The MP3 reader with its tag readers, fed from a memory file or a pipe.
bramlo_fuzz(mp3_reader_fuzz LIBS bramlo_stream bramlo_app)

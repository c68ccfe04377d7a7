# libskrel: the MP3 plug-in's frame scanner and the login response reader.
bramlo_fuzz(mp3_frames_fuzz LIBS skrel)
bramlo_fuzz(login_reply_fuzz LIBS skrel)

# bramlo_test(mp3_test LIBS ...)

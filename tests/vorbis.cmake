# bramlo_test(vorbis_test LIBS ...)

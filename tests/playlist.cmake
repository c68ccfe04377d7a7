# bramlo_test(playlist_test LIBS ...)

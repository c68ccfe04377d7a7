# bramlo_test(ogg_test LIBS ...)

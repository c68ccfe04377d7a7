# bramlo_test(engine_test LIBS ...)

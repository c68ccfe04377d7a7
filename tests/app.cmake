# bramlo_test(app_test LIBS ...)

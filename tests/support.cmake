# bramlo_test(support_test LIBS ...)

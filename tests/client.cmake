# bramlo_test(client_test LIBS ...)

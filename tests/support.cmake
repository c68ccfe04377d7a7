bramlo_test(avl_test LIBS bramlo_support)
bramlo_test(http_test LIBS bramlo_support)
bramlo_test(sock_test LIBS bramlo_support)
bramlo_test(resolver_test LIBS bramlo_support)

# bramlo_bench(client_bench LIBS ...)

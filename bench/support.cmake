# bramlo_bench(support_bench LIBS ...)

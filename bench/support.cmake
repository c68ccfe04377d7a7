bramlo_bench(support_bench LIBS bramlo_support)

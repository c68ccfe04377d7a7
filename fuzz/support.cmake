# bramlo_fuzz(support_fuzz LIBS ...)

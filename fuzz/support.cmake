bramlo_fuzz(http_fuzz LIBS bramlo_support)

# bramlo_fuzz(client_fuzz LIBS ...)

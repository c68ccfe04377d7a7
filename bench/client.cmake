# libskrel's send path and MP3 plug-in.
bramlo_bench(client_bench LIBS skrel)

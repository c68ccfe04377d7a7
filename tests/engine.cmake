# Stream engine: send loop, main loop and input opening, the whole program end to end.
bramlo_test(send_test LIBS bramlo_stream bramlo_app)
bramlo_test(loop_test LIBS bramlo_test_fixtures bramlo_vorbis_fixture bramlo_stream bramlo_app)

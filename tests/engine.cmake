# Stream engine: send loop, main loop and input opening, the whole program end to end.
bramlo_test(send_test LIBS bramlo_stream bramlo_app)
bramlo_test(loop_test LIBS bramlo_test_fixtures bramlo_vorbis_fixture bramlo_stream bramlo_app)
# The bramlo binary end to end, against the loopback stand-in server.
bramlo_test(e2e_test SOURCES e2e_test.cc e2e_process.cc
            LIBS bramlo_standin bramlo_test_fixtures bramlo_vorbis_fixture bramlo_stream bramlo_app
            TIMEOUT 60)
target_compile_definitions(e2e_test PRIVATE BRAMLO_BINARY="$<TARGET_FILE:bramlo>")
add_dependencies(e2e_test bramlo)

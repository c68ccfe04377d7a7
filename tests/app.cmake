# The application core: utilities, log, command line, configuration file, and
# the bramlo binary run as a child process.
bramlo_test(util_test LIBS bramlo_app)
bramlo_test(log_test LIBS bramlo_app)
bramlo_test(cmdline_test LIBS bramlo_app)
bramlo_test(xmlconfig_test LIBS bramlo_app)
target_compile_definitions(xmlconfig_test
                           PRIVATE BRAMLO_EXAMPLE_CONFIG="${PROJECT_SOURCE_DIR}/bramlo.conf.example")
bramlo_test(setup_test LIBS bramlo_app bramlo_standin bramlo_test_fixtures TIMEOUT 120)
target_compile_definitions(setup_test PRIVATE BRAMLO_BINARY="$<TARGET_FILE:bramlo>")
add_dependencies(setup_test bramlo)

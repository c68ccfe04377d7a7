# The application core: utilities, log, command line, configuration file, and
# the bramlo binary run as a child process.
bramlo_test(util_test LIBS bramlo_app)
bramlo_test(log_test LIBS bramlo_app)
bramlo_test(cmdline_test LIBS bramlo_app)
bramlo_test(xmlconfig_test LIBS bramlo_app)

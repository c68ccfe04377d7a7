# The configuration file reader.
bramlo_fuzz(xmlconfig_fuzz LIBS bramlo_app)

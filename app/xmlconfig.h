#ifndef BRAMLO_APP_XMLCONFIG_H
#define BRAMLO_APP_XMLCONFIG_H

#include "app/config.h"

/* The XML configuration file.  The root element "Configuration" must declare
 * the namespace BRAMLO_XML_NAMESPACE (as the default namespace or under any
 * prefix); elements are matched by their names alone.  Read once at start-up
 * on the main thread, before the log file is open, so its messages reach
 * standard output only (and only in the foreground). */

#define BRAMLO_XML_NAMESPACE "http://bramlo.example.org/projects/bramlo"

/* The directory searched when the name is not readable as given. */
#define BRAMLO_SYSTEM_CONFIG_DIRECTORY "/usr/local/etc"

/* Finds the file (the name as given, else in the system configuration
 * directory) and loads it; logs the error text when a found file cannot be
 * loaded.  Nothing is read when neither is readable, or when the system path
 * does not fit its 1024-byte buffer. */
void bramlo_setup_parse_config_file(bramlo_config_t* config, const char* name);

#endif

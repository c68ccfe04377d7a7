#ifndef BRAMLO_APP_CMDLINE_H
#define BRAMLO_APP_CMDLINE_H

#include "app/config.h"

/* The command line: single-letter options after a '-', applied to the
 * configuration after the configuration file was read.  Main thread, once at
 * start-up. */

/* Pre-scan: a word beginning with "-c" makes the next word the configuration
 * file name (the last one wins; "(null)" when -c is the last word). */
void bramlo_setup_parse_configfile_option(bramlo_config_t* config, char** argv, int argc);

/* Applies every option from left to right.  The first -m names the first
 * stream's mount point; every later -m starts a new stream from the stream
 * defaults, linked behind the current one.  -V prints the version text and
 * exits with status 0; a missing option argument and an unknown -t word end the
 * program through the shut-down routine.  Afterwards the argument of every -P
 * in argv is overwritten with 'x' characters (the configuration keeps its
 * copy), so that the password does not show in the process list. */
void bramlo_setup_parse_command_line(bramlo_config_t* config, char** argv, int argc);

/* The 28-line usage text, on standard output. */
void bramlo_setup_usage(void);

/* The version text, on standard output. */
void bramlo_setup_version(void);

#endif

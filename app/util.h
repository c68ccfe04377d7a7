#ifndef BRAMLO_APP_UTIL_H
#define BRAMLO_APP_UTIL_H

#include <stddef.h>
#include <stdio.h>

#include <string>

/* Small string, file and time operations shared by the application and the
 * stream engine.  "NULL" below is a missing argument.  Failures are reported
 * through the error text (app/log.h) where a function says so. */

/* The saved command line (main stores it before start-up). */
void bramlo_util_set_args(int argc, char** argv);
int bramlo_util_get_argc(void);
char** bramlo_util_get_argv(void);

/* A new heap copy of text, or of "(null)" when text is NULL; the caller owns it
 * (release with bramlo_util_free).  When memory is short it ends the program
 * as bramlo_util_out_of_memory does. */
char* bramlo_util_strdup(const char* text);

/* Writes "Out of memory" on standard error and runs the shut-down routine
 * (exit status 1).  For allocations whose callers have no failure path. */
[[noreturn]] void bramlo_util_out_of_memory(void);

/* Releases a block from bramlo_util_strdup or bramlo_util_read_line; NULL is
 * ignored. */
void bramlo_util_free(void* block);

/* text, or the constant "(null)" (not a copy) when text is NULL. */
const char* bramlo_util_nullcheck(const char* text);

/* A copy of a setting for a log line: the text, or "(null)" when it is NULL,
 * with each carriage return and line feed a blank, so that a setting cannot
 * start a log line of its own. */
std::string bramlo_util_shown(const char* text);

/* Opens path for reading; NULL when path is NULL or empty or the open fails.
 * An open that a signal interrupts is resumed, unless SIGINT or SIGTERM waits
 * for the safe point (bramlo_signals_stop_pending, app/lifecycle.h): then it
 * fails with EINTR. */
FILE* bramlo_util_fopen_for_reading(const char* path);

/* What a wait of the two calls below does when a signal cuts it short: the
 * caller's safe point, which carries out what the signal asked for (and does
 * not return for SIGINT or SIGTERM); the wait then goes on. */
typedef void (*bramlo_util_interrupted_t)(void);

/* As bramlo_util_fopen_for_reading, but an interrupted open runs interrupted
 * first (NULL: nothing) and is then resumed. */
FILE* bramlo_util_fopen_waiting(const char* path, bramlo_util_interrupted_t interrupted);

/* Opens path for writing, creating it with mode 0644 (umask applies) or
 * truncating it; NULL when path is NULL or the open fails (errno then says
 * why).  Meant for the program's files in the base directory: a symbolic link
 * at the final component is refused (ELOOP), the open never blocks (a FIFO is
 * refused), and anything but a regular file is refused before it is truncated
 * (EISDIR for a directory, EINVAL otherwise). */
FILE* bramlo_util_fopen_for_writing(const char* path);

/* As bramlo_util_fopen_for_writing, but appends and never truncates. */
FILE* bramlo_util_fopen_for_appending(const char* path);

/* Closes the stream; NULL is ignored. */
void bramlo_util_fclose(FILE* stream);

/* 1 when path is neither NULL nor empty and can be opened for reading. */
int bramlo_util_file_readable(const char* path);

/* One line of at most 1023 bytes, the newline kept when it fits; a longer line
 * comes back in pieces.  At the end of the file a new empty string "".  NULL
 * for a NULL stream, or with the error text "Got error while reading file,
 * error: [%s]" on a read error.  A read that a signal interrupts is resumed
 * unless SIGINT or SIGTERM waits for the safe point.  The caller owns the
 * string. */
char* bramlo_util_read_line(FILE* stream);

/* As bramlo_util_read_line, but an interrupted read runs interrupted first
 * (NULL: nothing) and is then resumed.  Either way a line read across an
 * interruption keeps what had come before it. */
char* bramlo_util_read_line_waiting(FILE* stream, bramlo_util_interrupted_t interrupted);

/* Writes "bramlo.<kind>.<pid>" into buffer and returns it; the buffer needs room
 * for strlen(kind) + 20 bytes.  NULL (and a warning logged) when buffer or kind
 * is NULL. */
char* bramlo_util_get_random_filename(char* buffer, const char* kind);

/* Formats "<directory>/<name>" into buffer: 0 on success.  -1 with the error
 * text "Base directory is invalid" when directory is NULL or the path does not
 * fit into size bytes (it is never cut). */
int bramlo_util_base_path(char* buffer, size_t size, const char* directory, const char* name);

int bramlo_util_getpid(void);

/* part / whole * 100, 0.0 when whole is 0. */
double bramlo_util_percent(int part, int whole);

/* The play time of size bytes at bitrate kbit/s as "days:hours:minutes:seconds"
 * without padding ("0:0:0:0" for bitrate 0) in buffer (16 bytes or more);
 * returns buffer, or NULL when buffer is NULL. */
char* bramlo_util_file_time(int bitrate, unsigned int size, char* buffer);

/* Copies the system's message for error into buffer, cut to fit and always
 * terminated; returns buffer. */
char* bramlo_util_strerror(int error, char* buffer, size_t size);

/* Read-only open; -1 when path is NULL. */
int bramlo_util_open_for_reading(const char* path);

/* 1 when fd is 0 or more. */
int bramlo_util_valid_fd(int fd);

/* remove(path); -1 when path is NULL. */
int bramlo_util_remove(const char* path);

/* By the open file's status: -2 ("ERROR: Is directory!") for a directory, 1 for
 * a regular file, 0 for anything else, -1 ("ERROR: Could not stat file") when
 * the status query fails; the texts go to the error text. */
int bramlo_util_verify_file(int fd);

/* 1 when path names a directory; NULL logs a line and gives 0. */
int bramlo_util_directory_exists(const char* path);

/* mkdir(path, 0755); -1 when path is NULL. */
int bramlo_util_directory_create(const char* path);

#endif

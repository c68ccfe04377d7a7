#ifndef BRAMLO_APP_LOG_H
#define BRAMLO_APP_LOG_H

/* The log and the error text.
 *
 * A line goes to the log file "bramlo.log" in the base directory when it is
 * open (flushed at once) and, while the program runs in the foreground, to
 * standard output.  Normal lines are the message and a newline; debug lines
 * (only with the verbose setting) are "DEBUG: ", the message and a newline.
 * Messages are cut at 8191 bytes.  A line is built in fixed buffers, never on
 * the heap, so lines are written also once memory has run out.
 *
 * Every call may be made from any thread: writes, opens and closes of the log
 * file are serialised by one lock, so a line is never written to a handle that
 * is being closed, and each line reaches each destination whole.
 *
 * The error text is the way a failing operation tells its caller why: the
 * operation sets it with bramlo_log_error and returns its failure value; the
 * caller logs it.  Each thread has its own error text, so a failure on one
 * thread never replaces the text another thread is about to log. */

#define BRAMLO_LOG_MESSAGE_SIZE 8192

/* Formats and writes a normal line. */
void bramlo_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Formats and writes a debug line; does nothing (not even the formatting) when
 * verbose is 0. */
void bramlo_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Formats the calling thread's error text; writes nothing.  The current error
 * text may itself be one of the values. */
void bramlo_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The calling thread's error text ("" when none was set).  The buffer belongs to
 * the thread and is overwritten by its next bramlo_log_error. */
const char* bramlo_log_get_error(void);

/* Writes text as one line with line_format ("%s\n" for normal lines,
 * "DEBUG: %s\n" for debug lines); text is never used as a format, and is cut
 * at 8191 bytes as a message is. */
void bramlo_log_string(const char* line_format, const char* text);

/* Opens "bramlo.log" in the base directory for appending: 1 on success, 0 with
 * the error text set.  A base directory that is missing, longer than 1016
 * characters or too long for the path gives "Base directory is invalid".  The
 * file is opened without following a symbolic link, without blocking, created
 * with mode 0644 and must be a regular file.  A handle that was still open is
 * closed once the new one is in place. */
int bramlo_log_open_logfile(void);

/* Closes the log file when one is open; always 1. */
int bramlo_log_close_logfile(void);

/* Closes and opens the log file (log rotation); the open's result.  No line is
 * written between the two. */
int bramlo_log_reopen_logfile(void);

/* Opens the log file (logging the error text when that fails) and logs
 * "Logfile opened". */
void bramlo_log_initialize(void);

/* Closes the log file. */
void bramlo_log_shutdown(void);

/* Background mode: standard input, output and error on "/dev/null", then the
 * log file reopened. */
void bramlo_log_daemonize(void);

#endif

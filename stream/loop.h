#ifndef BRAMLO_STREAM_LOOP_H
#define BRAMLO_STREAM_LOOP_H

#include "app/config.h"
#include "stream/input.h"

/* The main loop over the playlist and the recognition of each input.  Main
 * thread only, except where noted. */

/* The error limit: more failures in a row than this end the program, of the
 * playlist's entries (the main loop) and of one stream's sends and connection
 * attempts within a track (the send loop, stream/send.h). */
constexpr int kBramloMaxConsecutiveErrors = 10;

/* Plays the playlist until it ends, more than kBramloMaxConsecutiveErrors
 * entries fail in a row or a fatal error ends the program; never returns. */
[[noreturn]] void bramlo_stream_loop(bramlo_config_t* config);

/* Asks the send loop to end the current track after the chunk in hand
 * (SIGUSR1).  Safe to call from any thread. */
void bramlo_stream_next(void);

/* The end-of-track request.  It stays set until the send loop takes it to end
 * a track or the opener takes it to give up an entry whose open or first read
 * a signal cut short (bramlo_stream_open_source).  A skip caught while no
 * entry is being opened or played (between entries, while the playlist waits
 * for its next line) is used up where it is caught (bramlo_signals_check_idle,
 * app/lifecycle.h), and the send loop clears the request when a track starts,
 * so the entry that comes next plays whole. */
int bramlo_stream_finish_requested(void);
/* Clears the request; returns whether it was set. */
int bramlo_stream_take_finish(void);
/* For tests only: clears the request, as at process start. */
void bramlo_stream_loop_reset_for_tests(void);

/* Opens and recognises the input named by input->path ("-" is standard
 * input): MP3 first, then Ogg Vorbis.  Returns 0 when a reader accepted it
 * (the record is complete and owns the descriptor), -1 with the error text set
 * and no descriptor left open otherwise (standard input is left on
 * "/dev/null", see bramlo_stream_close_fd).
 *
 * The open and the first read may wait (a FIFO whose writer has not come or has
 * not written yet, standard input).  A signal that cuts such a wait short has
 * the safe point run (bramlo_signals_check, app/lifecycle.h; SIGINT and SIGTERM
 * end the program there) and the wait goes on; but when a skip request is
 * pending afterwards, the entry is given up: the request is used up, no
 * descriptor is left open, the error text is untouched and the result is
 * BRAMLO_STREAM_SKIPPED. */
enum { BRAMLO_STREAM_SKIPPED = 1 };
int bramlo_stream_open_source(bramlo_input_t* input);

/* The input readers' rule for a read that failed with error: 1 when it is to
 * be made again, that is when a signal interrupted it (the program's handlers
 * do not restart system calls: log rotation, a track skip, a child ending) and
 * the program is not stopping (bramlo_lifecycle_stopping, app/lifecycle.h),
 * else 0, so that the opener or the send loop sees the failure and reaches the
 * point where the stop is carried out.  The readers also read no more while
 * the program is stopping: an input that never ends (whose reads never block,
 * so that no signal interrupts them) cannot hold the main loop away from the
 * safe point.  Any thread; leaves errno alone. */
int bramlo_stream_resume_read(int error);

/* The opener's rule for a wait that a signal cut short (its open and first
 * read, and the MP3 reader's reads while it opens the input): the safe point
 * runs (bramlo_signals_check, app/lifecycle.h; SIGINT and SIGTERM end the
 * program there); then 1 when a skip request is pending: the request is used
 * up and the entry is given up (bramlo_stream_open_source gives
 * BRAMLO_STREAM_SKIPPED), else 0: the wait goes on.  Main thread, while an
 * entry is being opened. */
int bramlo_stream_open_interrupted(void);

/* Non-zero when the readers read no more: the program is stopping
 * (bramlo_lifecycle_stopping) or a skip gave up the entry being opened (its
 * reads then fail at once with EINTR, and its tag readers log nothing).  Main
 * thread. */
int bramlo_stream_reads_refused(void);

/* Closes an input's descriptor; the result of close.  Descriptor 0 (standard
 * input) is not left free but pointed at "/dev/null", so that no file opened
 * later (the log after SIGHUP, the next entry) gets number 0 and is read as
 * standard input by a later "-" entry, which reads end of file instead.  When
 * "/dev/null" cannot be opened, descriptor 0 stays as it is and -1 is
 * returned. */
int bramlo_stream_close_fd(int fd);

#endif

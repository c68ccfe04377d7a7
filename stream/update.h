#ifndef BRAMLO_STREAM_UPDATE_H
#define BRAMLO_STREAM_UPDATE_H

#include "client/skrel.h"

/* Metadata updates: the current track's "song" text sent to the mount points
 * whose connection is up, each update on a detached thread of its own, so that
 * the thread that sends audio never waits for the server's administration
 * interface.
 *
 * Order: every update takes a sequence number when it collects its text, and
 * the requests to one mount go out one at a time.  An update that finds a
 * request to a mount under way leaves its text to the thread making it, which
 * sends the newest text it was left once its own request is done; an update
 * whose number is below one that has already claimed the mount sends nothing
 * there.  A mount therefore never ends up with an older text than the newest
 * one sent to it, and no thread waits for another's request. */

typedef struct bramlo_stream_t bramlo_stream_t; /* app/config.h */

/* At most this many update threads run at once; a further update is skipped
 * (the next track or reconnect sends a new one). */
constexpr int kBramloMaxUpdateThreads = 16;

/* Stack size asked of the platform for an update thread. */
constexpr unsigned kBramloUpdateStackSize = 65535;

/* Starts an update and returns at once.  With delay 0 a thread starts at once.
 * With delay non-zero (after the stream's connection was made) the stream's update
 * is due 0.5 s later; a further delayed request for the same stream before
 * then puts it off to 0.5 s after that request.  One delayed thread serves
 * every stream whose update is due and waits again for the rest, so a stream
 * whose connections keep coming holds back only its own update; while it
 * runs, a further delayed request joins it instead of starting another
 * thread.  A delayed request that names no stream (NULL) is due for every
 * connected stream.  Main thread (send loop, Vorbis reader). */
void bramlo_metadata_update(int delay, const bramlo_stream_t* stream = nullptr);

/* Records whether the stream's connection is up; only such streams receive
 * updates.  The main thread calls it when a connection has been made and when
 * it closes one; the flag is kept under the metadata lock, since the handle's
 * own connection query may not be asked from another thread (on a handle in
 * the middle of connecting it performs a connect step). */
void bramlo_metadata_set_connected(bramlo_stream_t* stream, int connected);

/* The thread's routine; argument: the delay in microseconds, as an intptr_t
 * cast to a pointer.  An update without delay, under the metadata lock, builds
 * the song text (the playlist module's text when it has one, else from the
 * track metadata), takes its sequence number and copies the server settings
 * of every connected stream; then, without the lock, it sends the text to each
 * of them over its own short connection.  A delayed thread does the same, each
 * time some waiting streams are due, for those of them that are connected,
 * until no stream waits.  A thread that finds the program shutting down
 * returns without reading the configuration. */
void bramlo_metadata_thread(void* delay);

/* Number of update threads started and not yet finished. */
int bramlo_metadata_update_running(void);

/* The request that sends one stream's update: skrel_set_metadata unless a test
 * installs another.  Change it only while no update thread runs; NULL restores
 * skrel_set_metadata. */
typedef int (*bramlo_metadata_request_t)(const skrel_t* handle, const skrel_metadata_t* metadata);
void bramlo_metadata_set_request(bramlo_metadata_request_t request);

/* For tests only: forgets the order of earlier updates and a delayed update
 * pending, and restores skrel_set_metadata, as at process start.  Call it only
 * while no update thread runs. */
void bramlo_metadata_update_reset_for_tests(void);

#endif

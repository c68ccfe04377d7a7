#ifndef BRAMLO_STREAM_UPDATE_H
#define BRAMLO_STREAM_UPDATE_H

/* Metadata updates: the current track's "song" text sent to every mount point
 * of the configuration, each update on a detached thread of its own, so that
 * the thread that sends audio never waits for the server's administration
 * interface. */

/* At most this many update threads run at once; a further update is skipped
 * (the next track or reconnect sends a new one). */
constexpr int kBramloMaxUpdateThreads = 16;

/* Stack size asked of the platform for an update thread. */
constexpr unsigned kBramloUpdateStackSize = 65535;

/* Starts an update thread and returns at once.  With delay non-zero the thread
 * waits 0.5 s first (after a reconnect), with 0 it starts at once.  Main
 * thread (send loop, Vorbis reader). */
void bramlo_metadata_update(int delay);

/* The thread's routine; argument: the delay in microseconds, as an intptr_t
 * cast to a pointer.  Under the metadata lock it builds the song text (the
 * playlist module's text when it has one, else from the track metadata) and
 * copies every stream's server settings; then, without the lock, it sends the
 * text to each stream over its own short connection.  A thread that finds the
 * program shutting down returns without reading the configuration. */
void bramlo_metadata_thread(void* delay);

/* Number of update threads started and not yet finished. */
int bramlo_metadata_update_running(void);

#endif

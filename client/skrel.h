/* libskrel: a streaming client library.
 *
 * A handle (skrel_t) holds one stream's settings, logs in to a streaming
 * server with one of three protocols, sends media data paced in real time
 * through a format plug-in (MP3 frames or Ogg pages) and posts metadata
 * updates over separate short connections.
 *
 * Results: every operation that can fail returns SKREL_OK (0) or a negative
 * SKREL_ERR_* code; for a valid handle most of them also store that code as
 * the handle's last error (skrel_get_errno, skrel_get_error).  Exceptions are
 * named at each declaration.
 *
 * Threads: a handle is configured, connected and fed by one thread at a time.
 * skrel_set_metadata may run on another thread while the handle streams, as it
 * only reads settings that do not change once the handle is configured.
 * skrel_init, skrel_new and skrel_shutdown belong to the main thread.
 *
 * Signals: writing to a connection that the server has closed raises SIGPIPE;
 * a program that is to survive that ignores SIGPIPE and sees SKREL_ERR_SOCKET.
 *
 * This header is plain C. */
#ifndef SKREL_SKREL_H
#define SKREL_SKREL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define SKREL_OK 0
#define SKREL_ERR_ARGUMENT (-1)      /* "Nonsensical arguments" */
#define SKREL_ERR_CONNECT (-2)       /* "Couldn't connect" */
#define SKREL_ERR_LOGIN (-3)         /* "Login failed" */
#define SKREL_ERR_SOCKET (-4)        /* "Socket error" */
#define SKREL_ERR_MEMORY (-5)        /* "Out of memory" */
#define SKREL_ERR_CONNECTED (-7)     /* "Cannot set parameter while connected" */
#define SKREL_ERR_NOT_CONNECTED (-8) /* "Not connected" */
#define SKREL_ERR_UNSUPPORTED (-9)   /* "This libskrel doesn't support the requested option" */
#define SKREL_ERR_BUSY (-10)         /* "Socket is busy" */

/* Login protocols. */
#define SKREL_PROTOCOL_HTTP 0       /* HTTP SOURCE with Basic authorisation */
#define SKREL_PROTOCOL_XAUDIOCAST 1 /* xaudiocast */
#define SKREL_PROTOCOL_ICY 2        /* ICY, sent to the server's port + 1 */

/* Data formats. */
#define SKREL_FORMAT_OGG 0 /* Ogg pages (HTTP login only) */
#define SKREL_FORMAT_MP3 1 /* MPEG audio layer III frames */

/* Connection states.  In blocking mode a handle is only ever unconnected or
 * connected between calls. */
#define SKREL_STATE_UNCONNECTED 0
#define SKREL_STATE_CONNECT_PENDING 1
#define SKREL_STATE_REQUEST_PENDING 2
#define SKREL_STATE_RESPONSE_PENDING 3
#define SKREL_STATE_CONNECTED 4

typedef struct skrel skrel_t;
/* An ordered dictionary of texts: the pairs of one metadata update. */
typedef struct skrel_dict skrel_metadata_t;

/* ---- Library and handle lifecycle ---- */

/* Initialises the socket layer once; later calls do nothing.  skrel_new calls it. */
void skrel_init(void);
/* Undoes skrel_init; does nothing when the library is not initialised. */
void skrel_shutdown(void);

/* A new unconnected handle: host "localhost", port 8000, user "source", agent
 * "libskrel/2.2.1", format Ogg, protocol HTTP, blocking mode, no audio
 * information.  NULL when memory is short. */
skrel_t* skrel_new(void);
/* Releases the handle and its texts.  It neither closes the connection nor
 * calls the format plug-in: close a connected handle first.  NULL is ignored. */
void skrel_free(skrel_t* self);

/* The library version "2.2.1"; each pointer given receives its part. */
const char* skrel_version(int* major, int* minor, int* patch);

/* The handle's last recorded error code; SKREL_ERR_ARGUMENT for NULL. */
int skrel_get_errno(const skrel_t* self);
/* The text of the last error (a constant of the library); "Invalid skrel_t"
 * for NULL and "Unknown error" for a code outside the table. */
const char* skrel_get_error(const skrel_t* self);

/* ---- Settings ----
 * Setters work only while the handle is unconnected (a non-blocking connect
 * in progress counts as connected) and give SKREL_ERR_CONNECTED otherwise;
 * skrel_set_audio_info works in every state.  A NULL handle gives
 * SKREL_ERR_ARGUMENT, not recorded.  Text setters store their own copy; a
 * NULL text (or no memory) leaves the field empty and gives SKREL_ERR_MEMORY.
 * Getters return the stored pointer, valid until the field is set again or
 * the handle is freed; NULL (or 0) for a NULL handle or an unset field. */
int skrel_set_host(skrel_t* self, const char* host);
const char* skrel_get_host(const skrel_t* self);
/* Any 16-bit port, 0 included (skrel_open then refuses it). */
int skrel_set_port(skrel_t* self, unsigned short port);
unsigned short skrel_get_port(const skrel_t* self);
int skrel_set_password(skrel_t* self, const char* password);
const char* skrel_get_password(const skrel_t* self);
/* SKREL_PROTOCOL_*; a larger value gives SKREL_ERR_UNSUPPORTED. */
int skrel_set_protocol(skrel_t* self, unsigned int protocol);
unsigned int skrel_get_protocol(const skrel_t* self);
/* SKREL_FORMAT_*; a larger value gives SKREL_ERR_UNSUPPORTED. */
int skrel_set_format(skrel_t* self, unsigned int format);
unsigned int skrel_get_format(const skrel_t* self);
/* Stored with a leading "/" added when the text lacks one.  A NULL text gives
 * SKREL_ERR_ARGUMENT, not recorded, and changes nothing. */
int skrel_set_mount(skrel_t* self, const char* mount);
const char* skrel_get_mount(const skrel_t* self);
int skrel_set_name(skrel_t* self, const char* name);
const char* skrel_get_name(const skrel_t* self);
int skrel_set_url(skrel_t* self, const char* url);
const char* skrel_get_url(const skrel_t* self);
int skrel_set_genre(skrel_t* self, const char* genre);
const char* skrel_get_genre(const skrel_t* self);
int skrel_set_description(skrel_t* self, const char* description);
const char* skrel_get_description(const skrel_t* self);
/* The user agent of the HTTP login and of every metadata request. */
int skrel_set_agent(skrel_t* self, const char* agent);
const char* skrel_get_agent(const skrel_t* self);
/* The user of the HTTP Basic authorisation ("source" by default). */
int skrel_set_user(skrel_t* self, const char* user);
const char* skrel_get_user(const skrel_t* self);
/* A file in which the server records the stream; sent by xaudiocast only.
 * While connected: SKREL_ERR_CONNECTED, not recorded. */
int skrel_set_dumpfile(skrel_t* self, const char* dumpfile);
const char* skrel_get_dumpfile(const skrel_t* self);
/* 0 or 1; a larger value gives SKREL_ERR_ARGUMENT, not recorded. */
int skrel_set_public(skrel_t* self, unsigned int make_public);
unsigned int skrel_get_public(const skrel_t* self);
/* 0 (skrel_open logs in before it returns) or 1 (it proceeds step by step and
 * skrel_get_connected continues).  A larger value gives SKREL_ERR_ARGUMENT,
 * not recorded; success leaves the last error as it was. */
int skrel_set_nonblocking(skrel_t* self, unsigned int nonblocking);
unsigned int skrel_get_nonblocking(const skrel_t* self);
/* Sets one pair of the audio information announced at login (such as
 * "bitrate"); works in every state.  A NULL handle, name or value gives
 * SKREL_ERR_ARGUMENT and changes nothing. */
int skrel_set_audio_info(skrel_t* self, const char* name, const char* value);
/* The value stored for name, or NULL. */
const char* skrel_get_audio_info(const skrel_t* self, const char* name);

/* ---- Connecting ---- */

/* Connects and logs in.  Blocking mode: 0 once logged in, else an error code;
 * the connect is bounded to 10 s and the login exchange to 10 s more.
 * Non-blocking mode: SKREL_ERR_BUSY while the login is under way (continue
 * with skrel_get_connected).  SKREL_ERR_CONNECTED, not recorded, for a handle
 * that is not unconnected.  A missing host or password, port 0, port 65535
 * with ICY (which logs in on the port + 1), or a control byte (below 0x20, or
 * 0x7F) in a text setting or an audio-information value gives
 * SKREL_ERR_ARGUMENT with nothing sent; Ogg over xaudiocast or ICY
 * SKREL_ERR_UNSUPPORTED. */
int skrel_open(skrel_t* self);
/* SKREL_ERR_CONNECTED for a connected handle, SKREL_ERR_NOT_CONNECTED for an
 * unconnected one; a handle in the middle of connecting takes one step and
 * answers SKREL_ERR_CONNECTED when that completes the login, else the step's
 * code.  Records nothing.  Treat every answer but SKREL_ERR_CONNECTED as not
 * connected. */
int skrel_get_connected(skrel_t* self);
/* Closes the connection and discards everything still queued; 0, or
 * SKREL_ERR_NOT_CONNECTED for an unconnected handle. */
int skrel_close(skrel_t* self);

/* ---- Sending ---- */

/* Passes media data to the format plug-in, which forwards what belongs to its
 * format and credits its media time.  0 on success, else an error code; after
 * a failure close the handle.  A zero length flushes the write queue.  A
 * socket that takes no byte for 10 s while data waits gives SKREL_ERR_SOCKET. */
int skrel_send(skrel_t* self, const unsigned char* data, size_t len);
/* Writes bytes as they are, bypassing the format plug-in (plug-ins forward
 * through it).  Gives len when every byte was written or queued, else a
 * negative code; SKREL_ERR_NOT_CONNECTED is not recorded. */
int skrel_send_raw(skrel_t* self, const unsigned char* data, size_t len);
/* Bytes waiting in the write queue; -1 for NULL. */
int64_t skrel_queue_length(const skrel_t* self);
/* Sleeps until the wall clock since the first send of this connection has
 * caught up with the media time sent. */
void skrel_sync(skrel_t* self);
/* Milliseconds until the next send is due (negative: behind); 0 for NULL or
 * before any media time is credited. */
int skrel_delay(const skrel_t* self);

/* ---- Metadata ---- */

skrel_metadata_t* skrel_metadata_new(void);
void skrel_metadata_free(skrel_metadata_t* self);
/* Sets name to value (replacing an earlier value); SKREL_ERR_ARGUMENT for a
 * NULL dictionary, name or value, SKREL_ERR_MEMORY when memory is short. */
int skrel_metadata_add(skrel_metadata_t* self, const char* name, const char* value);
/* Sends the pairs as one update over a new short connection to the server's
 * configured port (ICY too) and closes it without reading the reply.  0, or
 * SKREL_ERR_ARGUMENT (also, with nothing sent, for a control byte in a text
 * setting of the handle, as skrel_open refuses it; the pairs themselves are
 * percent-encoded), SKREL_ERR_CONNECT, SKREL_ERR_SOCKET (also when the
 * server takes no byte of the request for 10 s), SKREL_ERR_MEMORY (also for
 * an empty dictionary).  Records nothing in the handle; the handle need not
 * be connected. */
int skrel_set_metadata(const skrel_t* self, const skrel_metadata_t* metadata);

/* ---- Utility ---- */

/* Reads a header block from a socket one byte at a time into buffer, dropping
 * carriage returns, until a blank line: then the text is terminated and the
 * result is 1.  0 when the buffer fills, the peer closes or a read fails; the
 * buffer is then not terminated.  A size below 2 reads nothing. */
int skrel_read_header(int socket, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif

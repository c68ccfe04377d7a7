/* Hooks and helpers shared by the sources of libskrel.  Never included from
 * outside client/ (tests, benchmarks and fuzz harnesses excepted). */
#ifndef SKREL_SKREL_INTERNAL_H
#define SKREL_SKREL_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "skrel.h"

/* ---- Limits ---- */

/* Bytes per queue buffer. */
constexpr uint32_t kSkrelBufferSize = 4096;
/* Bound on each blocking wait: the connect of a login or a metadata update,
 * the login exchange after the connect, and a socket that accepts no byte
 * while data waits to be written. */
constexpr int kSkrelIoTimeoutSeconds = 10;
constexpr uint64_t kSkrelIoTimeoutMs = kSkrelIoTimeoutSeconds * 1000ULL;
/* The no-progress bound in ms: how long the login exchange may take after the
 * connect and how long a socket may take no byte (a stream's writes, a
 * metadata update).  kSkrelIoTimeoutMs unless a test lowered it.  Any thread. */
uint64_t skrel_io_bound_ms(void);
/* For tests only: sets the no-progress bound to ms (0 restores
 * kSkrelIoTimeoutMs), so that the cases that wait it out take a moment
 * instead of 10 s.  The connect's bound stays kSkrelIoTimeoutSeconds. */
void skrel_set_io_bound_ms_for_tests(uint64_t ms);
/* A login response that reaches this size without a blank line is refused. */
constexpr uint32_t kSkrelMaxResponse = 64 * 1024;
/* Bytes read from the socket per read of the login response. */
constexpr int kSkrelResponseChunk = 1024;
/* The stream URL of the xaudiocast and ICY logins when none is set. */
extern const char kSkrelDefaultUrl[];

/* ---- Records ---- */

/* One link of a byte queue. */
struct skrel_buffer {
  unsigned char data[kSkrelBufferSize]; /* queued bytes, filled from the start */
  uint32_t len;                         /* bytes of data filled */
  uint32_t pos;                         /* bytes already written (write queue only) */
  skrel_buffer* prev;
  skrel_buffer* next;
};

/* A chain of buffers.  len is 0 exactly when there are no buffers; only the
 * last buffer can be partly filled; bytes leave in the order appended. */
struct skrel_queue {
  skrel_buffer* head;
  uint32_t len; /* bytes appended and not yet written */
};

/* An ordered dictionary of texts held through its first node, which always
 * exists; the first node of an empty dictionary has no key.  Keys are unique
 * and compared byte for byte; every text is the dictionary's own copy. */
struct skrel_dict {
  char* key;
  char* value; /* NULL only after a failed copy */
  skrel_dict* next;
};

/* A format plug-in's hooks: send takes media bytes (len at least 1) and gives
 * 0 or a negative code, recorded in the handle's error; close releases the
 * plug-in's format_data. */
typedef int (*skrel_send_fn)(skrel_t* self, const unsigned char* data, size_t len);
typedef void (*skrel_close_fn)(skrel_t* self);

struct skrel {
  char* host;
  uint32_t port; /* the ICY login connects to port + 1 */
  char* password;
  uint32_t protocol;
  uint32_t format;
  skrel_dict* audio_info;
  char* agent;
  char* mount; /* always begins with "/" */
  char* name;
  char* url;
  char* genre;
  char* description;
  char* dumpfile;
  char* user;
  uint32_t is_public; /* 0 or 1 */
  int socket;         /* meaningless while unconnected */
  int state;          /* SKREL_STATE_* */
  uint32_t nonblocking;
  /* The format plug-in opened by the login: its private state and hooks. */
  void* format_data;
  skrel_send_fn send;
  skrel_close_fn close;
  skrel_queue rqueue; /* login response received so far */
  skrel_queue wqueue; /* login request and media bytes not yet written */
  uint64_t starttime; /* ms clock of the first send after connecting; 0 = not started */
  uint64_t senttime;  /* media time sent since connecting, in microseconds */
  int error;          /* last recorded error */
  /* Private to the connection code. */
  uint64_t login_deadline; /* ms clock by which a blocking login must be done */
  uint64_t stall_since;    /* ms clock since which the socket took no byte; 0 = none */
};

/* ---- Handle helpers (skrel.cc) ---- */

/* Stores code as the handle's last error and returns it. */
int skrel_record(skrel_t* self, int code);
/* 1 when the text (NULL counts) holds no control byte (below 0x20, or 0x7F),
 * which would end a line of a request, else 0. */
int skrel_text_clean(const char* text);
/* 1 when no text setting that goes into a request line (host, mount,
 * password, user, agent, name, url, genre, description, dumpfile and the
 * audio-information values) holds a control byte, else 0. */
int skrel_settings_clean(const skrel_t* self);
/* Replaces *field by a copy of text.  SKREL_ERR_MEMORY (field left NULL) for a
 * NULL text or no memory, else 0. */
int skrel_store_text(char** field, const char* text);

/* ---- Dictionaries and URL encoding (dict.cc) ---- */

skrel_dict* skrel_dict_new(void);
void skrel_dict_free(skrel_dict* dict);
/* 0; SKREL_ERR_ARGUMENT without dictionary, key or value; SKREL_ERR_MEMORY. */
int skrel_dict_set(skrel_dict* dict, const char* key, const char* value);
/* The stored value (owned by the dictionary) or NULL. */
const char* skrel_dict_get(const skrel_dict* dict, const char* key);
/* Percent-encodes every byte but A-Z, a-z and 0-9 (lower-case hexadecimal).
 * A new text that the caller frees, or NULL when memory is short. */
char* skrel_url_encode(const char* text);
/* As skrel_url_encode, but also keeps "-", "_", ".", "~" and "/": the form for
 * a mount point or password inside a query string. */
char* skrel_url_encode_path(const char* text);
/* The pairs as encoded key=value separated by delim; a pair without a value
 * gives its key alone.  A new text that the caller frees, or NULL for an
 * empty or missing dictionary or when memory is short. */
char* skrel_dict_urlencode(const skrel_dict* dict, char delim);

/* ---- Queues, send path and pacing (queue.cc) ---- */

/* Appends len bytes; 0 or SKREL_ERR_MEMORY (bytes copied so far stay queued). */
int skrel_queue_append(skrel_queue* queue, const unsigned char* data, size_t len);
/* Appends the formatted text to the write queue; 0 or SKREL_ERR_MEMORY,
 * recorded. */
int skrel_queue_printf(skrel_t* self, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/* Copies the filled bytes of the chain from head into one new block (*out,
 * freed by the caller, not terminated) and gives its length; SKREL_ERR_MEMORY
 * and *out NULL when it cannot be allocated.  An empty chain gives 0. */
int64_t skrel_queue_collect(const skrel_buffer* head, unsigned char** out);
/* Releases every buffer; the queue is empty afterwards. */
void skrel_queue_free(skrel_queue* queue);
/* Writes len (at least 1) bytes.  Gives len, or fewer with error
 * SKREL_ERR_BUSY (non-blocking mode, socket full), or a negative value with
 * error SKREL_ERR_SOCKET.  In blocking mode it waits for room, up to the
 * login deadline while logging in and else up to 10 s without progress; a
 * stop that the socket module's interrupt check reports fails it at once. */
int64_t skrel_write_some(skrel_t* self, const unsigned char* data, size_t len);
/* Writes the write queue: 0 when empty, SKREL_ERR_BUSY with bytes left,
 * SKREL_ERR_SOCKET on failure. */
int skrel_queue_flush(skrel_t* self);
/* Waits until the socket is readable (for_write 0) or writable (1), or until
 * the ms clock reaches deadline: 1 ready, 0 timed out, -1 failed (errno EINTR
 * when the socket module's interrupt check asked to stop; it is asked before
 * every poll, and polls last at most one slice while a check is installed). */
int skrel_wait_socket(int socket, int for_write, uint64_t deadline);

/* Milliseconds until the next send is due (negative: behind). */
constexpr int64_t skrel_pace_wait_ms(uint64_t start_ms, uint64_t now_ms, uint64_t sent_us) {
  return static_cast<int64_t>(sent_us / 1000) - static_cast<int64_t>(now_ms - start_ms);
}
static_assert(skrel_pace_wait_ms(1000, 1400, 1000000) == 600);
static_assert(skrel_pace_wait_ms(1000, 1400, 1000999) == 600);

/* ---- Connecting and logging in (connect.cc) ---- */

/* Advances the connect state machine; 0 once connected, else a code. */
int skrel_connect_step(skrel_t* self);
/* Closes the socket, forgets the plug-in without calling it, zeroes both
 * clocks and empties both queues: the handle is unconnected.  Records 0. */
void skrel_drop_connection(skrel_t* self);
/* Queues the login request of the handle's protocol; 0, SKREL_ERR_MEMORY or
 * SKREL_ERR_UNSUPPORTED. */
int skrel_build_request(skrel_t* self);
int skrel_write_http_request(skrel_t* self);
int skrel_write_xaudiocast_request(skrel_t* self);
int skrel_write_icy_request(skrel_t* self);
/* "Authorization: Basic <base64 of user:password>\r\n", a new text that the
 * caller frees; NULL without handle, user or password, or without memory. */
char* skrel_basic_auth_header(const skrel_t* self);
/* RFC 4648 base64 of the text; a new text that the caller frees, or NULL. */
char* skrel_base64_encode(const char* text);
/* Reads what the server sent of its response into the read queue: 0 once it
 * is complete, SKREL_ERR_BUSY for more to come, SKREL_ERR_SOCKET,
 * SKREL_ERR_MEMORY, or SKREL_ERR_LOGIN when it reached kSkrelMaxResponse
 * bytes without a blank line. */
int skrel_read_response(skrel_t* self);
/* 1 when the bytes of the chain contain two line feeds separated only by
 * carriage returns, else 0. */
int skrel_response_complete(const skrel_queue* queue);
/* Judges the collected response (and empties the read queue): 0 accepted,
 * SKREL_ERR_LOGIN refused, SKREL_ERR_MEMORY when nothing could be collected. */
int skrel_check_response(skrel_t* self);
int skrel_check_http_response(skrel_t* self);
int skrel_check_ok_response(skrel_t* self);
/* The judgements themselves, over the bytes of a response: 0 accepted (an
 * HTTP status 200..299 with a reason phrase; "OK" anywhere), else
 * SKREL_ERR_LOGIN. */
int skrel_judge_http_response(const unsigned char* data, size_t len, const char* mount);
int skrel_judge_ok_response(const unsigned char* data, size_t len);

/* ---- MP3 format plug-in (format_mp3.cc) ---- */

/* The plug-in's state between calls; at most one of left and held is set. */
struct skrel_mp3_state {
  uint32_t frames; /* completed frames since open */
  int samples;     /* samples per frame of the last valid header */
  int samplerate;  /* Hz of the last valid header */
  uint32_t left;   /* bytes of the current frame still to come */
  int held;        /* bytes held back at the end of the last call, 0..3 */
  unsigned char held_bytes[3];
};

/* One decoded 32-bit frame header. */
struct skrel_mp3_header {
  int sync;
  int layer;   /* 0 layer I, 1 layer II, 2 layer III, 3 reserved */
  int version; /* 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5 */
  int error_protection;
  int bitrate_index;
  int samplerate_index;
  int padding;
  int extension;
  int mode;
  int mode_extension;
  int copyright;
  int original;
  int emphasis;
  int channels;
  int bitrate;    /* kbit/s, 0 for free format and index 15 */
  int samplerate; /* Hz, 0 for index 3 */
  int samples;
  int framesize; /* bytes; set only when samplerate is not 0 */
};

int skrel_mp3_open(skrel_t* self);
int skrel_mp3_send(skrel_t* self, const unsigned char* data, size_t len);
void skrel_mp3_close(skrel_t* self);
/* Fills every field; gives the frame size (the samples per frame when the
 * sample rate is 0). */
int skrel_mp3_parse_header(skrel_mp3_header* header, uint32_t word);
/* 1 for a valid layer III header with a bitrate and a sample rate and a
 * version other than the reserved one (bits 01), else 0. */
int skrel_mp3_check_header(uint32_t word, skrel_mp3_header* header);
/* Duration of one frame in microseconds. */
uint64_t skrel_mp3_frame_us(int samples, int samplerate);
/* Receives one run of whole or partial frames; 0, or a negative code that
 * stops the scan. */
typedef int (*skrel_mp3_forward_fn)(void* context, const unsigned char* data, size_t len);
/* The frame scanner behind skrel_mp3_send: passes the frame bytes of data to
 * forward in runs and adds each completed frame's duration to *senttime.
 * 0, SKREL_ERR_MEMORY (nothing done, held bytes kept) or SKREL_ERR_SOCKET
 * when forward failed. */
int skrel_mp3_scan(skrel_mp3_state* state, const unsigned char* data, size_t len,
                   skrel_mp3_forward_fn forward, void* context, uint64_t* senttime);

/* ---- Ogg format plug-in (format_ogg.cc) ---- */

/* Opens the Ogg plug-in on a handle that has just logged in: installs
 * format_data, send and close; 0 or a negative code, recorded.  The plug-in
 * forwards with skrel_send_raw and raises senttime by the media time of the
 * pages it forwarded. */
int skrel_ogg_open(skrel_t* self);

#endif

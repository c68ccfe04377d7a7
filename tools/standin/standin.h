/* A loopback stand-in for a streaming server, for tests and small tools.
 *
 * standin_start() listens on 127.0.0.1 on a free port P and on P + 1 (where
 * the ICY login goes) and serves every connection from one background thread:
 *
 *   1. It reads the connection's request head: every byte up to and including
 *      the first blank line (two line feeds separated by nothing but carriage
 *      returns, so "\n\n" and "\r\n\r\n" both end it).
 *   2. It then answers with the reply chosen for that head (see below): the
 *      reply's pieces are written in order, gap_ms apart, and the connection
 *      is closed afterwards when the reply says so.
 *   3. Every further byte is recorded as the connection's data, until the
 *      client closes.
 *
 * Each connection is recorded separately, in the order of acceptance (index
 * 0, 1, ...), with the port it arrived on, its head and its data.  Metadata
 * updates are connections of their own whose head begins with "GET ": find
 * them with standin_find(server, "GET ").
 *
 * The reply for a head is the one of the first prefix set with
 * standin_set_reply_for() that the head begins with, else the default reply
 * (standin_set_reply()), which is at first "HTTP/1.0 200 OK\r\n\r\n": it
 * accepts all three logins, since it holds both a 2xx status and "OK".
 *
 * Every function is thread-safe.  The wait functions block until their
 * condition holds or timeout_ms has passed and tell which.  Starting a server
 * sets SIGPIPE to be ignored in the whole process, since both sides write to
 * sockets that the other may have closed.
 */
#ifndef BRAMLO_TOOLS_STANDIN_STANDIN_H
#define BRAMLO_TOOLS_STANDIN_STANDIN_H

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

typedef struct standin standin_t;

/* What the server does once a request head has arrived. */
struct standin_reply_t {
  std::vector<std::string> pieces; /* written in order; none = answer nothing */
  int gap_ms = 0;                  /* pause before every piece after the first */
  bool close_after = false;        /* close once every piece is written */
};

/* Ready-made replies. */
standin_reply_t standin_reply_text(const std::string& text); /* the text, keep the connection */
standin_reply_t standin_reply_http(int status); /* "HTTP/1.0 <status> Reason\r\n\r\n" */
standin_reply_t standin_reply_ok(void);         /* "OK\r\n\r\n" */
standin_reply_t standin_reply_silent(void);     /* nothing; the connection stays open */
standin_reply_t standin_reply_hang_up(void);    /* close without answering */
/* The text cut into pieces of at most piece_bytes, gap_ms apart. */
standin_reply_t standin_reply_pieces(const std::string& text, size_t piece_bytes, int gap_ms);

/* One connection as recorded so far (a copy). */
struct standin_conn_t {
  int index = -1;             /* order of acceptance, from 0 */
  int port = 0;               /* the port it arrived on: P or P + 1 */
  std::string head;           /* the request head, its blank line included */
  bool head_done = false;     /* the blank line has arrived */
  std::string data;           /* the bytes after the head (see standin_set_keep_data) */
  size_t data_bytes = 0;      /* how many bytes came after the head */
  bool peer_closed = false;   /* the client closed the connection or it failed */
  bool server_closed = false; /* the server closed it (a reply's close_after) */
};

struct standin_options_t {
  /* SO_RCVBUF of the accepted sockets in bytes (0 = the system's default);
   * small values make a stalled server's buffers fill sooner. */
  int receive_buffer = 0;
};

/* Starts a server; NULL when no pair of ports could be bound.  options may be
 * NULL. */
standin_t* standin_start(const standin_options_t* options);
/* Stops the thread, closes every socket and frees the server.  NULL is ignored. */
void standin_free(standin_t* server);

/* Owns a server: standin_ptr server(standin_start(nullptr)); */
struct standin_deleter {
  void operator()(standin_t* server) const { standin_free(server); }
};
using standin_ptr = std::unique_ptr<standin_t, standin_deleter>;

/* P, the port of the HTTP and xaudiocast logins and of metadata updates;
 * P + 1 takes the ICY login. */
int standin_port(const standin_t* server);

/* The reply for heads that match no prefix. */
void standin_set_reply(standin_t* server, const standin_reply_t& reply);
/* The reply for heads that begin with prefix; a later call for the same
 * prefix replaces the earlier one.  Prefixes are tried in the order set. */
void standin_set_reply_for(standin_t* server, const std::string& prefix,
                           const standin_reply_t& reply);
/* While set, connections are closed as soon as they are accepted. */
void standin_set_close_on_accept(standin_t* server, bool close);
/* While set, the server reads nothing from any connection, so that the
 * client's writes back up (a stalled server).  Clearing it resumes reading. */
void standin_set_stalled(standin_t* server, bool stalled);
/* Whether the bytes after a head are kept in standin_conn_t::data (default)
 * or only counted, for long-running streams. */
void standin_set_keep_data(standin_t* server, bool keep);
/* Closes every open connection from the server's side (a server going away). */
void standin_close_connections(standin_t* server);

/* Copies of the connections so far, in order of acceptance. */
std::vector<standin_conn_t> standin_connections(standin_t* server);
/* A copy of connection index; index -1 in the result when there is none. */
standin_conn_t standin_connection(standin_t* server, int index);
/* The connections whose head (complete or not) begins with prefix. */
std::vector<standin_conn_t> standin_find(standin_t* server, const std::string& prefix);

/* Wait until at least count connections have been accepted. */
bool standin_wait_connections(standin_t* server, size_t count, int timeout_ms);
/* Wait until at least count connections whose head begins with prefix have
 * their whole head ("" matches every head). */
bool standin_wait_heads(standin_t* server, const std::string& prefix, size_t count, int timeout_ms);
/* Wait until connection index has received at least bytes bytes after its head. */
bool standin_wait_data(standin_t* server, int index, size_t bytes, int timeout_ms);
/* Wait until the client has closed connection index. */
bool standin_wait_peer_closed(standin_t* server, int index, int timeout_ms);

#endif

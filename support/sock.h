#ifndef BRAMLO_SUPPORT_SOCK_H
#define BRAMLO_SUPPORT_SOCK_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/uio.h>

/* IPv4 TCP sockets.  The module keeps no state: every operation works on the
 * descriptor it is handed or returns a new one.  A socket is a plain
 * descriptor; -1 stands for "no socket" and for failure.  After a failed
 * platform call errno holds the reason; sock_error() reads it and
 * sock_recoverable() tells a condition worth retrying from a real failure.
 * Nothing here logs or prints.  Every operation may be called from any
 * thread; name lookups are serialised by the resolver. */

/* Start and end the resolver's use (its lock lives as long as the process).
 * Called once each, before the first and after the last connection. */
void sock_initialize(void);
void sock_shutdown(void);

/* A process-wide check that decides whether a signal ends a wait.  Without
 * one (the default, or after passing null) every call here that a signal
 * interrupts is resumed, and so are the waits of the client library.  With
 * one installed, a send or receive that returns EINTR asks it, and a wait for
 * a socket to become ready (sock_connected here, the waits of the client
 * library) asks it before each poll and polls in slices of at most
 * kSockInterruptSliceMs, so that a signal that came just before the wait
 * still ends it soon.  When the check answers non-zero the operation gives up
 * with -1 and errno EINTR.  The check must be cheap and callable from any
 * thread and must not change errno; a program passes the flag its SIGINT and
 * SIGTERM handlers set. */
void sock_set_interrupt_check(int (*check)(void));

/* 1 when a check is installed and answers non-zero, else 0.  errno is kept. */
int sock_interrupted(void);

/* The longest single wait while a check is installed, in milliseconds. */
enum { kSockInterruptSliceMs = 200 };

/* How long one blocking step of a wait of wait_ms may last (negative: no
 * limit): wait_ms itself without a check; with one, at most
 * kSockInterruptSliceMs (also for no limit). */
int sock_wait_slice_ms(int wait_ms);

/* The current errno, and a way to set it. */
int sock_error(void);
void sock_set_error(int error);

/* Classifications of an error number, 1 or 0.
 * recoverable: 0, EINTR, EAGAIN/EWOULDBLOCK, EINPROGRESS (not EALREADY).
 * stalled: EAGAIN/EWOULDBLOCK, EINPROGRESS, EALREADY.
 * connect pending: EINPROGRESS, EALREADY. */
int sock_recoverable(int error);
int sock_stalled(int error);
int sock_connect_pending(int error);

/* 1 when the descriptor is a socket, else 0. */
int sock_valid(int sock);

/* mode 0: blocking, 1: non-blocking.  The descriptor's status flags become
 * exactly O_NONBLOCK or nothing.  -1 without touching the descriptor when it
 * is not a socket or the mode is neither 0 nor 1; else fcntl's result. */
int sock_set_blocking(int sock, int mode);

/* Socket options; each returns setsockopt's result (0 or -1). */
int sock_set_nolinger(int sock);  /* SO_LINGER off, time 0 */
int sock_set_nodelay(int sock);   /* TCP_NODELAY 1 */
int sock_set_keepalive(int sock); /* SO_KEEPALIVE 1 */

/* close's result. */
int sock_close(int sock);

/* writev's result (one call, possibly partial). */
ssize_t sock_writev(int sock, const struct iovec* iov, int count);

/* One send() of at most len bytes: the count it took (possibly fewer than
 * len), or -1 with errno.  -1 without a call for null data or a len of 0.
 * Resumed after EINTR unless the interrupt check asks to stop. */
int sock_write_bytes(int sock, const void* data, size_t len);

/* 1 when one send of the whole string (without its terminator) took more
 * than 0 bytes, else 0. */
int sock_write_string(int sock, const char* text);

/* Formats the text and sends it with one send(); the result is that of
 * sock_write_bytes, or -1 (nothing sent) for an empty text, a formatting
 * error or no memory.  Texts of up to 1023 characters are formatted on the
 * stack; longer ones into an exact-size heap buffer.  A partial write is
 * returned as the count and not completed here. */
int sock_write(int sock, const char* format, ...) __attribute__((format(printf, 2, 3)));
int sock_write_fmt(int sock, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

/* One recv() into buf: the count, 0 at the end of the stream, or -1 with
 * errno.  0 without a call for a null buffer or a len of 0 or less.  Resumed
 * after EINTR unless the interrupt check asks to stop. */
int sock_read_bytes(int sock, char* buf, int len);

/* Reads one line, a byte at a time.  A line feed ends it; carriage returns are
 * dropped wherever they stand.  Once len bytes are stored the next byte ends
 * the line and is discarded.  The text is terminated, so buf must hold len + 1
 * bytes.  1 for a line; 0 for an error, the end of the stream, a null buffer
 * or a len of 0 or less (also when the interrupt check ended a receive). */
int sock_read_line(int sock, char* buf, int len);

/* The answers of sock_connected. */
enum {
  SOCK_CONNECTED = 1,  /* the connect has finished */
  SOCK_PENDING = 0,    /* not yet: still under way after a recoverable error */
  SOCK_FAILED = -1,    /* errno holds the reason; EINTR when the interrupt check ended the wait */
  SOCK_TIMED_OUT = -2, /* the wait ran out before the connect finished */
};

/* Waits until a non-blocking connect has finished.  timeout: whole seconds,
 * 0 = do not wait, negative = no limit.  Answers SOCK_CONNECTED (1),
 * SOCK_PENDING (0), SOCK_FAILED (-1) or SOCK_TIMED_OUT (-2). */
int sock_connected(int sock, int timeout);

/* Connects the given socket to host (a name or a dotted address) and port.
 * Returns connect's result: 0, or -1 with errno (EINPROGRESS on a
 * non-blocking socket means the connect has started).  A null or empty host
 * or port 0 gives -1 and leaves the socket alone; a host that cannot be
 * resolved or converted gives -1 and the socket has been closed. */
int sock_try_connection(int sock, const char* host, int port);

/* A new non-blocking socket whose connect has been started; its outcome is
 * learned from sock_connected.  -1 only when no socket could be made or the
 * host could not be resolved (nothing is left open then). */
int sock_connect_nonblocking(const char* host, int port);

/* A new connected, blocking socket, or -1 with nothing left open.  timeout:
 * whole seconds to wait for the connect; 0 = a plain blocking connect,
 * negative = wait without limit. */
int sock_connect_timeout(const char* host, int port, int timeout);

/* A socket bound to port on the given local interface (a dotted address or
 * name; null = any), SO_REUSEADDR set; -1 on failure with nothing left open. */
int sock_server_socket(int port, const char* interface_address);

/* listen() with the backlog (0 or less = 10): 1 on success, else 0. */
int sock_listen(int sock, int backlog);

/* accept(): the new socket or -1.  When ip is given the peer's dotted address
 * is copied into it (at most len bytes, unterminated when it fills them; len
 * should exceed 15) and the new socket gets no-linger and keep-alive. */
int sock_accept(int server, char* ip, int len);

/* The local host's dotted address in buf (len bytes), or null. */
char* sock_get_local_ip(char* buf, int len);

#endif

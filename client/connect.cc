// The connect state machine, the three login requests and the judging of the
// server's response.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "client/skrel_internal.h"
#include "support/http.h"
#include "support/scoped.h"
#include "support/sock.h"
#include "support/timing.h"

namespace {

// Indexed by a six-bit value, 0 to 63, so the order of the characters is part of the encoding.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kMaxPort = 65535;
// Sent by the xaudiocast and ICY logins when the setting is null. The HTTP login leaves the
// corresponding line out instead.
constexpr char kDefaultGenre[] = "quorvel";
constexpr char kDefaultDescription[] = "Broadcasting with the quorvel streaming media server!";

using owned_text = owned_ptr<char, free>;

// Replaces only a null pointer; an empty string is passed on as it is. The result is borrowed from
// one of the arguments and must not be freed.
const char* or_default(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

// The bitrate announced by the xaudiocast and ICY logins.
const char* bitrate_text(const skrel_t* self) {
  return or_default(skrel_get_audio_info(self, "bitrate"), "0");
}

// Queues text as it stands, without format processing, so a percent sign in it is harmless. The
// terminating NUL is not queued.
int append_raw(skrel_t* self, const char* text) {
  return skrel_queue_append(&self->wqueue, reinterpret_cast<const unsigned char*>(text),
                            strlen(text));
}

// Run once the server has accepted the login. An unknown format is an error here, and
// skrel_connect_step then drops the connection.
int open_format(skrel_t* self) {
  switch (self->format) {
    case SKREL_FORMAT_OGG:
      return skrel_ogg_open(self);
    case SKREL_FORMAT_MP3:
      return skrel_mp3_open(self);
    default:
      return SKREL_ERR_ARGUMENT;
  }
}

// Takes the handle from its connected socket to a queued login request.
int start_request(skrel_t* self) {
  // A failure can leave half a request in the write queue; dropping the connection discards it
  // together with the socket. The state must already show that a socket is owned, or the drop
  // would not close it.
  if (int rc = skrel_build_request(self)) {
    skrel_drop_connection(self);
    return rc;
  }
  self->state = SKREL_STATE_REQUEST_PENDING;
  return SKREL_OK;
}

// Leaves a nonblocking handle in CONNECT_PENDING for later polling, and takes a blocking one
// straight on to REQUEST_PENDING. When no socket could be obtained the state stays UNCONNECTED, so
// there is nothing to close.
int connect_socket(skrel_t* self) {
  // ICY logs in one port above the configured one: port 8000 connects to 8001, while the other
  // protocols use 8000 itself.
  int port = static_cast<int>(self->port) + (self->protocol == SKREL_PROTOCOL_ICY ? 1 : 0);
  // The ICY login on port 65535 has no port + 1; cut to 16 bits it would be 0.
  if (port > kMaxPort) return SKREL_ERR_ARGUMENT;
  if (self->nonblocking) {
    int sock = sock_connect_nonblocking(self->host, port);
    if (sock < 0) return SKREL_ERR_CONNECT;
    self->socket = sock;
    self->state = SKREL_STATE_CONNECT_PENDING;
    return SKREL_OK;
  }
  // A host that drops packets would otherwise hold the caller for the
  // kernel's connect timeout, minutes during which no other mount is served.
  int sock = sock_connect_timeout(self->host, port, kSkrelIoTimeoutSeconds);
  if (sock < 0) return SKREL_ERR_CONNECT;
  self->socket = sock;
  self->state = SKREL_STATE_CONNECT_PENDING;  // owns a socket from here on
  // The login exchange waits for the socket itself, up to one deadline.
  sock_set_blocking(sock, 1);
  // Set once, after the connect, so all waits for the response share one limit and a server that
  // trickles bytes cannot extend it.
  self->login_deadline = timing_get_time() + skrel_io_bound_ms();
  return start_request(self);
}

}  // namespace

// Returns the handle to its unconnected state from any point of the login or stream. Settings such
// as host and mount are untouched, so the handle can be opened again. The format's close hook is
// not called; skrel_close does that beforehand.
void skrel_drop_connection(skrel_t* self) {
  // The state tells whether a socket is owned, so it has to be tested before the next line resets
  // it. A second drop closes nothing.
  if (self->state != SKREL_STATE_UNCONNECTED) sock_close(self->socket);
  self->state = SKREL_STATE_UNCONNECTED;
  self->format_data = nullptr;
  self->send = nullptr;
  self->close = nullptr;
  self->starttime = 0;
  self->senttime = 0;
  self->stall_since = 0;
  skrel_queue_free(&self->rqueue);
  skrel_queue_free(&self->wqueue);
  // Records success, so an error that led here has to be recorded afterwards, as skrel_open does
  // with the result of skrel_connect_step.
  skrel_record(self, SKREL_OK);
}

// Drives the login as far as it can go. A break leaves only the switch, so the loop runs the case
// for the current state next. SKREL_ERR_BUSY keeps the state and both queues, and the next call
// resumes there; a blocking handle waits for the response instead of returning busy.
int skrel_connect_step(skrel_t* self) {
  for (;;) {
    switch (self->state) {
      case SKREL_STATE_UNCONNECTED:
        // On success the state has moved on, to CONNECT_PENDING for a nonblocking handle or
        // REQUEST_PENDING for a blocking one.
        if (int rc = connect_socket(self)) return rc;
        break;
      case SKREL_STATE_CONNECT_PENDING: {
        // A zero timeout makes this a poll, so a nonblocking caller is not held up.
        int rc = sock_connected(self->socket, 0);
        // A connect still under way (pending, or timed out when the zero
        // wait ran out) is busy, not failed.
        if (rc == SOCK_PENDING || rc == SOCK_TIMED_OUT) return SKREL_ERR_BUSY;
        if (rc != SOCK_CONNECTED) {
          skrel_drop_connection(self);
          return SKREL_ERR_SOCKET;
        }
        // No drop is needed on failure, because start_request has already done it.
        if (int rc2 = start_request(self)) return rc2;
        break;
      }
      case SKREL_STATE_REQUEST_PENDING: {
        // A busy flush leaves the unsent part queued, and a later pass continues with it. The
        // response is read only after the whole request has gone out.
        int rc = skrel_queue_flush(self);
        if (rc == SKREL_OK) {
          self->state = SKREL_STATE_RESPONSE_PENDING;
        } else if (rc == SKREL_ERR_BUSY) {
          if (self->nonblocking) return rc;
        } else {
          skrel_drop_connection(self);
          return rc;
        }
        break;
      }
      case SKREL_STATE_RESPONSE_PENDING: {
        int rc = skrel_read_response(self);
        // The header is still incomplete. What has arrived stays in the read queue, and the next
        // pass adds to it.
        if (rc == SKREL_ERR_BUSY) {
          if (self->nonblocking) return rc;
          // Zero or less covers both an expired deadline and a failed wait; the caller sees a
          // socket error for either.
          if (skrel_wait_socket(self->socket, 0, self->login_deadline) <= 0) {
            skrel_drop_connection(self);
            return SKREL_ERR_SOCKET;
          }
          break;
        }
        // Each step runs only if the one before succeeded, so the format is opened only for an
        // accepted login. One drop then covers a failure in any of the three.
        if (rc == SKREL_OK) rc = skrel_check_response(self);
        if (rc == SKREL_OK) rc = open_format(self);
        if (rc != SKREL_OK) {
          skrel_drop_connection(self);
          return rc;
        }
        self->state = SKREL_STATE_CONNECTED;
        self->stall_since = 0;
        return SKREL_OK;
      }
      case SKREL_STATE_CONNECTED:
        return SKREL_OK;
      default:
        return SKREL_ERR_ARGUMENT;
    }
  }
}

// Starts a login. A blocking handle returns connected or failed; a nonblocking one may return
// SKREL_ERR_BUSY and is then advanced through skrel_get_connected. A handle whose login is still
// pending is refused with SKREL_ERR_CONNECTED, just like a connected one.
int skrel_open(skrel_t* self) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state != SKREL_STATE_UNCONNECTED) return SKREL_ERR_CONNECTED;
  // A control byte in a setting would end its request line early and let
  // the rest of the text pass for lines of its own.
  if (self->host == nullptr || self->password == nullptr || self->port == 0 ||
      !skrel_settings_clean(self))
    return skrel_record(self, SKREL_ERR_ARGUMENT);
  // Ogg is accepted only with the HTTP login. Checking here rejects the combination before any
  // socket is opened.
  if (self->format == SKREL_FORMAT_OGG && self->protocol != SKREL_PROTOCOL_HTTP)
    return skrel_record(self, SKREL_ERR_UNSUPPORTED);
  return skrel_record(self, skrel_connect_step(self));
}

// Polls a pending login and moves it forward. Success is reported as SKREL_ERR_CONNECTED, not
// SKREL_OK. A failed step drops the connection, so that call returns the cause and the next one
// returns SKREL_ERR_NOT_CONNECTED.
int skrel_get_connected(skrel_t* self) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state == SKREL_STATE_CONNECTED) return SKREL_ERR_CONNECTED;
  if (self->state == SKREL_STATE_UNCONNECTED) return SKREL_ERR_NOT_CONNECTED;
  int rc = skrel_connect_step(self);
  return rc == SKREL_OK ? SKREL_ERR_CONNECTED : rc;
}

int skrel_close(skrel_t* self) {
  if (self == nullptr) return SKREL_ERR_ARGUMENT;
  if (self->state == SKREL_STATE_UNCONNECTED) return skrel_record(self, SKREL_ERR_NOT_CONNECTED);
  // The format's hook runs only on a logged-in handle, and before the drop, which clears the hook
  // and closes the socket. A login still under way is simply abandoned.
  if (self->state == SKREL_STATE_CONNECTED && self->close != nullptr) self->close(self);
  skrel_drop_connection(self);
  return SKREL_OK;
}

// Only fills the write queue; skrel_connect_step sends it. On an error the queue may hold part of
// a request, which start_request throws away.
int skrel_build_request(skrel_t* self) {
  switch (self->protocol) {
    case SKREL_PROTOCOL_HTTP:
      return skrel_write_http_request(self);
    case SKREL_PROTOCOL_XAUDIOCAST:
      return skrel_write_xaudiocast_request(self);
    case SKREL_PROTOCOL_ICY:
      return skrel_write_icy_request(self);
    default:
      return SKREL_ERR_UNSUPPORTED;
  }
}

// Name and public flag are sent in every request, while URL, genre, audio info and description
// appear only when present. Any failure to queue a line is reported as a memory error.
int skrel_write_http_request(skrel_t* self) {
  // No mount set: the server's root.
  if (skrel_queue_printf(self, "SOURCE %s HTTP/1.0\r\n", or_default(self->mount, "/")))
    return SKREL_ERR_MEMORY;
  if (self->password != nullptr) {
    owned_text auth(skrel_basic_auth_header(self));
    if (!auth || append_raw(self, auth.get()) != SKREL_OK) return SKREL_ERR_MEMORY;
  }
  if (self->agent != nullptr && skrel_queue_printf(self, "User-Agent: %s\r\n", self->agent))
    return SKREL_ERR_MEMORY;
  // Every format other than MP3 is announced as Ogg here.
  const char* type = self->format == SKREL_FORMAT_MP3 ? "audio/mpeg" : "application/ogg";
  if (skrel_queue_printf(self, "Content-Type: %s\r\n", type) ||
      skrel_queue_printf(self, "ovo-name: %s\r\n", or_default(self->name, "no name")) ||
      skrel_queue_printf(self, "ovo-public: %d\r\n", static_cast<int>(self->is_public)))
    return SKREL_ERR_MEMORY;
  if (self->url != nullptr && skrel_queue_printf(self, "ovo-url: %s\r\n", self->url))
    return SKREL_ERR_MEMORY;
  if (self->genre != nullptr && skrel_queue_printf(self, "ovo-genre: %s\r\n", self->genre))
    return SKREL_ERR_MEMORY;
  // A null result leaves the header out; otherwise the encoded text is freed when the function
  // returns.
  owned_text info(skrel_dict_urlencode(self->audio_info, ';'));
  if (info && skrel_queue_printf(self, "ovo-audio-info: %s\r\n", info.get()))
    return SKREL_ERR_MEMORY;
  if (self->description != nullptr &&
      skrel_queue_printf(self, "ovo-description: %s\r\n", self->description))
    return SKREL_ERR_MEMORY;
  // The empty line ends the request head.
  return append_raw(self, "\r\n");
}

// The password travels in the request line itself, before the mount, so there is no authorization
// header. Lines end in a bare newline, and unset fields get a fallback, except the dump file,
// whose line is left out.
int skrel_write_xaudiocast_request(skrel_t* self) {
  const char* bitrate = bitrate_text(self);
  if (skrel_queue_printf(self, "SOURCE %s %s\n", or_default(self->password, ""),
                         or_default(self->mount, "/")) ||
      skrel_queue_printf(self, "x-audiocast-name: %s\n", or_default(self->name, "unnamed")) ||
      skrel_queue_printf(self, "x-audiocast-url: %s\n", or_default(self->url, kSkrelDefaultUrl)) ||
      skrel_queue_printf(self, "x-audiocast-genre: %s\n", or_default(self->genre, kDefaultGenre)) ||
      skrel_queue_printf(self, "x-audiocast-bitrate: %s\n", bitrate) ||
      skrel_queue_printf(self, "x-audiocast-public: %i\n", static_cast<int>(self->is_public)) ||
      skrel_queue_printf(self, "x-audiocast-description: %s\n",
                         or_default(self->description, kDefaultDescription)))
    return SKREL_ERR_MEMORY;
  if (self->dumpfile != nullptr &&
      skrel_queue_printf(self, "x-audiocast-dumpfile: %s\n", self->dumpfile))
    return SKREL_ERR_MEMORY;
  return append_raw(self, "\n");
}

// The first line is the password alone and no mount is sent. The double newline after the bitrate
// ends that line and then the whole header.
int skrel_write_icy_request(skrel_t* self) {
  const char* bitrate = bitrate_text(self);
  if (skrel_queue_printf(self, "%s\n", or_default(self->password, "")) ||
      skrel_queue_printf(self, "icy-name:%s\n", or_default(self->name, "unnamed")) ||
      skrel_queue_printf(self, "icy-url:%s\n", or_default(self->url, kSkrelDefaultUrl)) ||
      append_raw(self, "icy-irc:\nicy-aim:\nicy-icq:\n") ||
      skrel_queue_printf(self, "icy-pub:%i\n", static_cast<int>(self->is_public)) ||
      skrel_queue_printf(self, "icy-genre:%s\n", or_default(self->genre, kDefaultGenre)) ||
      skrel_queue_printf(self, "icy-br:%s\n\n", bitrate))
    return SKREL_ERR_MEMORY;
  return SKREL_OK;
}

// Returns a new string that the caller releases with free, or null when memory runs out. An empty
// text gives an empty string.
char* skrel_base64_encode(const char* text) {
  size_t n = strlen(text);
  // Every started group of three bytes gives four characters, plus the NUL. One byte needs 5 and
  // gets 4 / 3 + 4 = 5; four bytes need 9 and get 16 / 3 + 4 = 9, so the integer division leaves
  // no slack in these cases.
  char* out = static_cast<char*>(malloc(4 * n / 3 + 4));
  if (out == nullptr) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  char* p = out;
  for (size_t i = 0; i < n; i += 3) {
    // Packs up to three bytes into 24 bits, leaving absent ones zero, and cuts them into four
    // six-bit indexes. For "a" (0x61) the group is 0x610000, giving 24, 16 and two pads: "YQ==".
    // Reading unsigned bytes keeps values above 127 from spreading sign bits over the group.
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) group |= in[i + 2];
    *p++ = kBase64Alphabet[group >> 18 & 63];
    *p++ = kBase64Alphabet[group >> 12 & 63];
    *p++ = i + 1 < n ? kBase64Alphabet[group >> 6 & 63] : '=';
    *p++ = i + 2 < n ? kBase64Alphabet[group & 63] : '=';
  }
  *p = '\0';
  return out;
}

// Returns a complete header line, line ending included, that the caller frees; null means a
// missing user or password, or no memory. User "a" with password "b" encodes "a:b" as "YTpi".
char* skrel_basic_auth_header(const skrel_t* self) {
  if (self == nullptr || self->user == nullptr || self->password == nullptr) return nullptr;
  char* credentials = nullptr;
  if (asprintf(&credentials, "%s:%s", self->user, self->password) < 0) return nullptr;
  // Ownership is taken only after asprintf has succeeded, since the pointer's value is not defined
  // when it fails.
  owned_text owned(credentials);
  owned_text encoded(skrel_base64_encode(credentials));
  if (!encoded) return nullptr;
  char* header = nullptr;
  if (asprintf(&header, "Authorization: Basic %s\r\n", encoded.get()) < 0) return nullptr;
  return header;
}

// Looks for an empty line, that is two newlines with nothing but carriage returns between them.
// The count carries over from one buffer to the next, so "\r\n\r\n" is found even when it arrives
// split.
int skrel_response_complete(const skrel_queue* queue) {
  int newlines = 0;
  for (const skrel_buffer* b = queue->head; b != nullptr; b = b->next) {
    for (uint32_t i = 0; i < b->len; ++i) {
      if (b->data[i] == '\n') {
        if (++newlines == 2) return 1;
      } else if (b->data[i] != '\r') {
        newlines = 0;
      }
    }
  }
  return 0;
}

// Does one read and reports SKREL_OK once the header is complete, or SKREL_ERR_BUSY when more is
// needed. It leaves cleaning up after an error to skrel_connect_step.
int skrel_read_response(skrel_t* self) {
  char chunk[kSkrelResponseChunk];
  // The min keeps the unsigned subtraction from wrapping if the queue is already longer than the
  // limit.
  uint32_t room = kSkrelMaxResponse - std::min(self->rqueue.len, kSkrelMaxResponse);
  int want = static_cast<int>(std::min<uint32_t>(sizeof chunk, room));
  if (want == 0) return SKREL_ERR_LOGIN;
  int n = sock_read_bytes(self->socket, chunk, want);
  if (n < 0) return sock_recoverable(sock_error()) ? SKREL_ERR_BUSY : SKREL_ERR_SOCKET;
  // Zero bytes means the server closed the connection before the header was complete.
  if (n == 0) return SKREL_ERR_SOCKET;
  if (int rc = skrel_queue_append(&self->rqueue, reinterpret_cast<unsigned char*>(chunk),
                                  static_cast<size_t>(n)))
    return rc;
  if (skrel_response_complete(&self->rqueue)) return SKREL_OK;
  // A head that never ends must not grow the queue without bound.
  return self->rqueue.len >= kSkrelMaxResponse ? SKREL_ERR_LOGIN : SKREL_ERR_BUSY;
}

// Accepts any status from 200 to 299; a reply that cannot be parsed or has no status counts as a
// refused login. So 200 passes and 401 does not.
int skrel_judge_http_response(const unsigned char* data, size_t len, const char* mount) {
  http_parser* parser = http_parser_new();
  if (parser == nullptr) return SKREL_ERR_MEMORY;
  http_parser_init(parser, nullptr);
  int rc = SKREL_ERR_LOGIN;
  if (http_parser_parse_response(parser, reinterpret_cast<const char*>(data), len, mount)) {
    const char* code = http_parser_get_var(parser, "__errorcode");
    if (code != nullptr) {
      // The number is taken out before the parser is freed, so nothing depends on the text
      // afterwards.
      long status = strtol(code, nullptr, 10);
      if (status >= 200 && status <= 299) rc = SKREL_OK;
    }
  }
  http_parser_free(parser);
  return rc;
}

// Searches by length, so the data needs no terminating NUL.
int skrel_judge_ok_response(const unsigned char* data, size_t len) {
  return memmem(data, len, "OK", 2) != nullptr ? SKREL_OK : SKREL_ERR_LOGIN;
}

namespace {

// Collects and empties the read queue, then judges the bytes with judge.
template <typename Judge>
int check_collected(skrel_t* self, Judge judge) {
  unsigned char* block = nullptr;
  int64_t len = skrel_queue_collect(self->rqueue.head, &block);
  // Covers an empty queue as well as a failed collection, so judge always gets at least one byte.
  if (len <= 0) return SKREL_ERR_MEMORY;
  owned_ptr<unsigned char, free> owned(block);
  // The bytes now live in the collected block, so the queue can be emptied before they are judged,
  // and no login text remains in it once the handle is connected.
  skrel_queue_free(&self->rqueue);
  return judge(block, static_cast<size_t>(len));
}

}  // namespace

int skrel_check_http_response(skrel_t* self) {
  return check_collected(self, [self](const unsigned char* data, size_t len) {
    return skrel_judge_http_response(data, len, self->mount);
  });
}

int skrel_check_ok_response(skrel_t* self) {
  return check_collected(self, skrel_judge_ok_response);
}

// The xaudiocast and ICY logins share one check, as both are judged by the text "OK" rather than
// by a status code.
int skrel_check_response(skrel_t* self) {
  switch (self->protocol) {
    case SKREL_PROTOCOL_HTTP:
      return skrel_check_http_response(self);
    case SKREL_PROTOCOL_XAUDIOCAST:
    case SKREL_PROTOCOL_ICY:
      return skrel_check_ok_response(self);
    default:
      return SKREL_ERR_UNSUPPORTED;
  }
}

// Returns 1 with the header NUL-terminated in buffer, its empty line included. It returns 0 on a
// read error, end of stream or a full buffer, and the contents are then not terminated. One byte
// of size is reserved for the NUL: a size of 8 holds at most 7 characters.
int skrel_read_header(int socket, char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return 0;
  size_t stored = 0;
  while (stored < size - 1) {
    // Reading single bytes stops right at the empty line and leaves whatever follows the header in
    // the socket for the next reader.
    char c;
    // A receive that a signal interrupted is resumed by the socket module
    // unless its interrupt check asks to stop; then the header is not read.
    if (sock_read_bytes(socket, &c, 1) <= 0) return 0;
    // Carriage returns are not stored, so "\r\n\r\n" and "\n\n" both end up as two adjacent
    // newlines, which the test below relies on.
    if (c == '\r') continue;
    buffer[stored++] = c;
    if (stored >= 2 && buffer[stored - 1] == '\n' && buffer[stored - 2] == '\n') {
      buffer[stored] = '\0';
      return 1;
    }
  }
  return 0;
}

// Metadata updates: one GET request over a short connection of its own.
#include <errno.h>
#include <stdlib.h>

#include <memory>
#include <new>
#include <string>

#include "client/skrel_internal.h"
#include "support/scoped.h"
#include "support/sock.h"
#include "support/timing.h"

namespace {

using owned_text = owned_ptr<char, free>;

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The mount point or password as it may stand inside a query string.
std::string query_value(const char* text) {
  owned_text encoded(skrel_url_encode_path(text != nullptr ? text : ""));
  if (!encoded) throw std::bad_alloc();
  return encoded.get();
}

std::string build_request(const skrel_t* self, const char* pairs) {
  const std::string agent = text_or_empty(self->agent);
  switch (self->protocol) {
    case SKREL_PROTOCOL_HTTP: {
      owned_text auth(skrel_basic_auth_header(self));
      return "GET /admin/metadata?mode=updinfo&mount=" + query_value(self->mount) + "&" + pairs +
             " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n" + text_or_empty(auth.get()) + "\r\n";
    }
    case SKREL_PROTOCOL_XAUDIOCAST:
      return "GET /admin.cgi?mode=updinfo&pass=" + query_value(self->password) +
             "&mount=" + query_value(self->mount) + "&" + pairs +
             " HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n";
    default:
      return "GET /admin.cgi?mode=updinfo&pass=" + query_value(self->password) + "&" + pairs +
             " HTTP/1.0\r\nUser-Agent: " + agent + " (Mozilla compatible)\r\n\r\n";
  }
}

// Writes every byte of text, continuing short writes.  The socket is made
// non-blocking so that a server that takes no byte for the bound fails the
// update instead of holding its thread for ever; every byte it takes starts
// the bound again.  The socket module itself resumes a send that a signal
// interrupted (when that is wanted), so any other failure is final.
bool write_all(int sock, const std::string& text) {
  if (sock_set_blocking(sock, 1) != 0) return false;
  size_t sent = 0;
  uint64_t deadline = timing_get_time() + skrel_io_bound_ms();
  while (sent < text.size()) {
    int n = sock_write_bytes(sock, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      deadline = timing_get_time() + skrel_io_bound_ms();
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
               skrel_wait_socket(sock, 1, deadline) <= 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

skrel_metadata_t* skrel_metadata_new(void) { return skrel_dict_new(); }

void skrel_metadata_free(skrel_metadata_t* self) { skrel_dict_free(self); }

int skrel_metadata_add(skrel_metadata_t* self, const char* name, const char* value) {
  return skrel_dict_set(self, name, value);
}

int skrel_set_metadata(const skrel_t* self, const skrel_metadata_t* metadata) {
  if (self == nullptr || metadata == nullptr) return SKREL_ERR_ARGUMENT;
  // The same settings that skrel_open refuses: a control byte in the agent,
  // say, would add lines to the request.
  if (!skrel_settings_clean(self)) return SKREL_ERR_ARGUMENT;
  owned_text pairs(skrel_dict_urlencode(metadata, '&'));
  if (!pairs) return SKREL_ERR_MEMORY;
  std::string request;
  try {
    request = build_request(self, pairs.get());
  } catch (const std::bad_alloc&) {
    return SKREL_ERR_MEMORY;
  }
  // The configured port for every protocol: the ICY login's port + 1 is for
  // the stream only.
  int sock = sock_connect_timeout(self->host, static_cast<int>(self->port), kSkrelIoTimeoutSeconds);
  if (sock < 0) return SKREL_ERR_CONNECT;
  bool written = write_all(sock, request);
  sock_close(sock);
  return written ? SKREL_OK : SKREL_ERR_SOCKET;
}

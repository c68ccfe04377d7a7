// Host-name lookups under one module-wide mutex.
#include "support/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

#include "support/scoped.h"
#include "support/thread.h"

namespace {

// Initialised statically and never destroyed: a lookup on a metadata
// thread may outlast the library's shut-down, and the process ends soon after.
thread_mutex resolver_mutex = {PTHREAD_MUTEX_INITIALIZER};

// Copies text into buf of len bytes: cut to len - 1 characters, terminated
// at the buffer's last byte.
char* copy_out(const char* text, char* buf, int len) {
  size_t n = strnlen(text, static_cast<size_t>(len));
  memcpy(buf, text, n < static_cast<size_t>(len) ? n + 1 : n);
  buf[len - 1] = '\0';
  return buf;
}

using resolver_lock = lock_scope<thread_mutex_lock_raw, thread_mutex_unlock_raw, &resolver_mutex>;

}  // namespace

void resolver_init(void) {}

void resolver_shutdown(void) {}

int resolver_first_ipv4(const struct hostent* answer, struct in_addr* address) {
  if (answer == nullptr || answer->h_addrtype != AF_INET ||
      answer->h_length != static_cast<int>(sizeof *address) || answer->h_addr_list == nullptr ||
      answer->h_addr_list[0] == nullptr)
    return 0;
  memcpy(address, answer->h_addr_list[0], sizeof *address);
  return 1;
}

int resolver_is_ip(const char* text) {
  struct in_addr address;
  return text != nullptr && inet_aton(text, &address) != 0;
}

char* resolver_ip_of(const char* name, char* buf, int len) {
  if (name == nullptr || buf == nullptr || len < 1) return nullptr;
  if (resolver_is_ip(name)) return copy_out(name, buf, len);
  // The answer lives in storage shared by all threads: read and copy it
  // under the lock.
  resolver_lock lock;
  struct in_addr address;
  if (!resolver_first_ipv4(gethostbyname(name), &address)) return nullptr;
  return copy_out(inet_ntoa(address), buf, len);
}

char* resolver_name_of(const char* ip, char* buf, int len) {
  if (ip == nullptr || buf == nullptr || len < 1) return nullptr;
  if (!resolver_is_ip(ip)) return copy_out(ip, buf, len);
  resolver_lock lock;
  struct in_addr address;
  if (inet_aton(ip, &address) == 0) return nullptr;
  struct hostent* host = gethostbyaddr(&address, sizeof address, AF_INET);
  if (host == nullptr || host->h_name == nullptr) return nullptr;
  return copy_out(host->h_name, buf, len);
}

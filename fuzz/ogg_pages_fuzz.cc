// Feeds arbitrary bytes to the Ogg format plug-in of a logged-in handle, in
// pieces whose sizes the first bytes choose.  Anything that looks like a page
// header gets a valid checksum first, so that mutated pages reach the codec
// handlers instead of being dropped by the synchroniser.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/ogg_internal.h"
#include "client/skrel_internal.h"

namespace {

void fix_checksums(std::vector<unsigned char>* bytes) {
  auto& b = *bytes;
  for (size_t at = 0; at + 27 <= b.size(); ++at) {
    if (b[at] != 'O' || b[at + 1] != 'g' || b[at + 2] != 'g' || b[at + 3] != 'S') continue;
    const size_t header_len = 27 + b[at + 26];
    if (at + header_len > b.size()) return;
    size_t body_len = 0;
    for (size_t i = 27; i < header_len; ++i) body_len += b[at + i];
    if (at + header_len + body_len > b.size()) return;
    ogg_page page;
    page.header = b.data() + at;
    page.header_len = static_cast<long>(header_len);
    page.body = b.data() + at + header_len;
    page.body_len = static_cast<long>(body_len);
    ogg_page_checksum_set(&page);
    at += header_len + body_len - 1;
  }
}

void drain(int fd) {
  unsigned char sink[65536];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  const size_t piece = 1 + (static_cast<size_t>(data[0]) << 8 | data[1]);
  std::vector<unsigned char> input(data + 2, data + size);
  fix_checksums(&input);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  skrel_t* self = skrel_new();
  if (self == nullptr) std::abort();
  self->socket = fds[0];
  self->state = SKREL_STATE_CONNECTED;
  if (skrel_ogg_open(self) != SKREL_OK) std::abort();
  for (size_t at = 0; at < input.size(); at += piece) {
    const size_t n = input.size() - at < piece ? input.size() - at : piece;
    if (skrel_send(self, input.data() + at, n) != SKREL_OK) break;
    drain(fds[1]);
  }
  skrel_close(self);
  skrel_free(self);
  close(fds[1]);
  return 0;
}

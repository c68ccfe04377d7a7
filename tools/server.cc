// A loopback stand-in for a streaming server, for trying bramlo out.
//
//   bramlo-server [-o FILE] [-f PORTFILE] [-r BYTES_PER_SECOND [-w SECONDS]] [-q]
//
// Listens on 127.0.0.1 (a free port P, and P + 1 for the ICY login), accepts
// every login, prints each login and each metadata update it receives, and
// appends the audio of every source connection to FILE (default
// "received.mp3"; "/dev/null" keeps nothing).  The port goes to standard
// output and, with -f, into PORTFILE.  With -r it also reports how far each
// connection's received bytes ran ahead of or behind real time at that byte
// rate, counted from its first data; with -w also its drift: how much further
// ahead it ran in its last whole window of that many seconds than in its first
// (the most bytes ahead within a window, which a paced sender reaches just
// after each chunk, so that the sawtooth of the chunks falls out).  -q prints
// only the summary.  SIGINT or SIGTERM ends it with a summary of the bytes
// received per connection.
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped.h"
#include "support/timing.h"
#include "tools/standin/standin.h"

namespace {

std::atomic<bool> stop{false};
void on_signal(int) { stop = true; }

// What the tool remembers of one connection between two looks.
struct seen_t {
  bool reported = false;
  size_t written = 0;
  bool started = false;
  uint64_t first_ns = 0;  // on the monotonic clock
  size_t first_bytes = 0;
  double lead = 0;                  // most bytes ahead of real time
  double lag = 0;                   // most bytes behind it
  std::vector<double> window_lead;  // most bytes ahead in each window
  double seconds = 0;               // from the first data to the last look
};

std::string first_line(const std::string& head) {
  return head.substr(0, head.find_first_of("\r\n"));
}

// The value of a header line, "" when the head has none.
std::string header(const std::string& head, const char* name) {
  const std::string key = std::string("\n") + name + ":";
  auto at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < head.size() && head[at] == ' ') at++;
  return head.substr(at, head.find_first_of("\r\n", at) - at);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A query parameter of a request line, decoded.
std::string param(const std::string& line, const char* name) {
  const std::string key = std::string(name) + "=";
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    if (at > 0 && line[at - 1] != '?' && line[at - 1] != '&') continue;
    at += key.size();
    return url_decode(line.substr(at, line.find_first_of("& ", at) - at));
  }
  return "";
}

// A login's request line, without the password that the xaudiocast and ICY
// logins carry in it.
std::string login_line(const standin_conn_t& c) {
  const std::string line = first_line(c.head);
  if (line.rfind("SOURCE ", 0) != 0) return "ICY login";
  if (line.find(" HTTP/") != std::string::npos) return line;
  return "xaudiocast login for " + line.substr(line.find_last_of(' ') + 1);
}

// The mount point a source login names ("ICY" for the ICY login, which
// names none).
std::string mount_of(const standin_conn_t& c) {
  const std::string line = first_line(c.head);
  if (line.rfind("SOURCE ", 0) != 0) return "ICY";
  const size_t end = line.find(' ', 7);
  if (line.find(" HTTP/") != std::string::npos) return line.substr(7, end - 7);
  return line.substr(line.find_last_of(' ') + 1);
}

void report(const standin_conn_t& c, bool quiet) {
  if (quiet) return;
  if (c.head.rfind("GET ", 0) == 0) {
    const std::string line = first_line(c.head);
    std::printf("metadata update: mount %s, song \"%s\"\n", param(line, "mount").c_str(),
                param(line, "song").c_str());
  } else {
    std::printf("login #%d: %s", c.index, login_line(c).c_str());
    std::string name = header(c.head, "ovo-name");
    if (name.empty()) name = header(c.head, "x-audiocast-name");
    if (name.empty()) name = header(c.head, "icy-name");
    const std::string agent = header(c.head, "User-Agent");
    if (!name.empty()) std::printf(", name \"%s\"", name.c_str());
    if (!agent.empty()) std::printf(", agent \"%s\"", agent.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

int usage() {
  std::fprintf(
      stderr,
      "usage: bramlo-server [-o FILE] [-f PORTFILE] [-r BYTES_PER_SECOND [-w SECONDS]] [-q]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = "received.mp3";
  const char* port_path = nullptr;
  double rate = 0;
  double window = 0;
  bool quiet = false;
  for (int opt; (opt = getopt(argc, argv, "o:f:r:w:q")) != -1;) {
    switch (opt) {
      case 'o':
        out_path = optarg;
        break;
      case 'f':
        port_path = optarg;
        break;
      case 'r':
        rate = std::atof(optarg);
        break;
      case 'w':
        window = std::atof(optarg);
        break;
      case 'q':
        quiet = true;
        break;
      default:
        return usage();
    }
  }
  owned_ptr<FILE, std::fclose> out(std::fopen(out_path, "ab"));
  if (!out) {
    std::perror(out_path);
    return 1;
  }
  standin_ptr server(standin_start(nullptr));
  if (!server) {
    std::fprintf(stderr, "bramlo-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const bool discard = std::strcmp(out_path, "/dev/null") == 0;
  standin_set_keep_data(server.get(), !discard);
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::printf("listening on 127.0.0.1:%d\n", standin_port(server.get()));
  std::fflush(stdout);
  if (port_path != nullptr) {
    // Written whole under a temporary name, so that a reader never sees half.
    const std::string tmp = std::string(port_path) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d\n", standin_port(server.get()));
      std::fclose(f);
      std::rename(tmp.c_str(), port_path);
    }
  }

  std::map<int, seen_t> seen;
  const auto look = [&] {
    const uint64_t now_ns = timing_monotonic_ns();
    for (const standin_conn_t& c : standin_connections(server.get())) {
      if (!c.head_done) continue;
      seen_t& s = seen[c.index];
      if (!s.reported) {
        report(c, quiet);
        s.reported = true;
      }
      if (c.head.rfind("GET ", 0) == 0) continue;
      if (!discard && c.data.size() > s.written) {
        std::fwrite(c.data.data() + s.written, 1, c.data.size() - s.written, out.get());
        std::fflush(out.get());
        s.written = c.data.size();
      }
      if (rate > 0 && c.data_bytes > 0 && !c.peer_closed) {
        if (!s.started) {
          s.started = true;
          s.first_ns = now_ns;
          s.first_bytes = c.data_bytes;
        }
        const double elapsed = static_cast<double>(now_ns - s.first_ns) / 1e9;
        const double ahead = static_cast<double>(c.data_bytes - s.first_bytes) - elapsed * rate;
        s.lead = std::max(s.lead, ahead);
        s.lag = std::max(s.lag, -ahead);
        s.seconds = elapsed;
        if (window > 0) {
          const size_t w = static_cast<size_t>(elapsed / window);
          if (s.window_lead.size() <= w) s.window_lead.resize(w + 1, -1e300);
          s.window_lead[w] = std::max(s.window_lead[w], ahead);
        }
      }
    }
  };
  while (!stop) {
    look();
    usleep(rate > 0 ? 1000 : 100000);
  }
  look();
  for (const standin_conn_t& c : standin_connections(server.get())) {
    if (c.head.rfind("GET ", 0) == 0 || !c.head_done) continue;
    std::printf("connection #%d (%s): %zu bytes received", c.index, mount_of(c).c_str(),
                c.data_bytes);
    const seen_t& s = seen[c.index];
    if (rate > 0)
      std::printf(", at most %.0f bytes ahead of and %.0f behind real time", s.lead, s.lag);
    // The last window that the connection filled whole.
    const size_t last = window > 0 ? static_cast<size_t>(s.seconds / window) : 0;
    if (last >= 2 && last <= s.window_lead.size()) {
      const double drift = s.window_lead[last - 1] - s.window_lead[0];
      std::printf(", drift %.0f bytes (%.1f ms) from the first %gs to the %gs after %gs", drift,
                  drift / rate * 1000, window, window, static_cast<double>(last - 1) * window);
    }
    std::printf("\n");
  }
  return 0;
}

#ifndef BRAMLO_TESTS_SUPPORT_REFUSED_PORT_H
#define BRAMLO_TESTS_SUPPORT_REFUSED_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/* A loopback port on which nothing listens: bound for the object's whole life,
 * so that no server of a test running in parallel can take it, but never
 * listening, so that every connection to it is refused.  port is 0 when no
 * port could be had. */
struct refused_port {
  refused_port() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~refused_port() {
    if (fd >= 0) close(fd);
  }
  refused_port(const refused_port&) = delete;
  refused_port& operator=(const refused_port&) = delete;
  int fd;
  unsigned short port = 0;
};

#endif

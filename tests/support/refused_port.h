#ifndef BRAMLO_TESTS_SUPPORT_REFUSED_PORT_H
#define BRAMLO_TESTS_SUPPORT_REFUSED_PORT_H

/* Loopback ports that misbehave on purpose: one that refuses, one on which a
 * connection never completes. */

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

/* A loopback listener whose queue is full: it listens with a backlog of 0 and
 * one connection of its own takes the queue's one place, so that the handshake
 * of every further connection is dropped and its connect stays in the making.
 * port is 0 when no such listener could be had. */
struct full_listener {
  full_listener() {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(bound.port);
    if (bound.port != 0 && queued >= 0 && listen(bound.fd, 0) == 0 &&
        connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = bound.port;
    }
  }
  ~full_listener() {
    if (queued >= 0) close(queued);
  }
  full_listener(const full_listener&) = delete;
  full_listener& operator=(const full_listener&) = delete;
  refused_port bound;
  int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unsigned short port = 0;
};

#endif

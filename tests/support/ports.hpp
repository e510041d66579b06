#pragma once
// Ports held for a test, without the race of "bind, close, and hope nobody takes it".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace varno::testing {

// A port on 127.0.0.1 that refuses connections for as long as the object lives: the socket is
// bound, so no other test can take the port, but it never listens. A server of the test that
// binds with SO_REUSEADDR (as ours does) may listen there meanwhile; once it closes, the port
// refuses again, with no moment at which another server could take it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a port on 127.0.0.1");
    }
    port_ = ntohs(sa.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }

  int port() const { return port_; }
  int fd() const { return fd_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 taken for as long as the object lives: listening (its connections are
// never accepted), so that a server told to bind it finds it in use, and a client that connects
// hangs: up to `backlog` connections are taken into the backlog and never answered.
class OccupiedPort {
 public:
  explicit OccupiedPort(int backlog = 1) {
    if (::listen(held_.fd(), backlog) != 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  int port() const { return held_.port(); }

 private:
  RefusingPort held_;
};

}  // namespace varno::testing

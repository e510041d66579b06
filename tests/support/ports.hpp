#pragma once
// Ports that refuse connections, without the race of "bind, close, and hope nobody takes it".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace varno::testing {

// A port on 127.0.0.1 that refuses connections for as long as the object lives: the socket is
// bound, so no other test can take the port, but it never listens.
class RefusingPort {
 public:
  // A fresh port of the kernel's choosing.
  RefusingPort() : RefusingPort(0) {}
  // Holds `port`, which a server of this test has just closed (its connections may still be in
  // TIME_WAIT, hence SO_REUSEADDR; nothing listens there once the server has stopped).
  explicit RefusingPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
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
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace varno::testing

// The request and answer records that handlers see; apart from the server so that code which
// only reads requests (the relay's webhook decoder and its fuzz target) needs no Asio.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.hpp"
#include "net/http_server.hpp"

namespace varno::net {

std::string_view ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::equalFold(k, name)) return v;
  }
  return {};
}

bool ServerRequest::fromLoopback() const {
  in_addr a4{};
  if (::inet_pton(AF_INET, remoteAddr.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, remoteAddr.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

void ServerResponse::text(int st, std::string_view message) {
  status = st;
  contentType = "text/plain; charset=utf-8";
  body = std::string(message) + "\n";
}

void ServerResponse::json(int st, std::string_view b) {
  status = st;
  contentType = "application/json";
  body = std::string(b) + "\n";
}

}  // namespace varno::net

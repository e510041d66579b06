#pragma once
// The HTTP/1.1 wire format as the server speaks it, apart from sockets and event loops: tokens
// and header values, request targets, status lines and the head of an answer.
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace varno::net::wire {

// Without the optional white space (spaces and tabs) that HTTP allows around header values.
std::string_view trimOws(std::string_view s);
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);
// Whether a comma-separated header value lists `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token);
// The peer's address as text and its port.
void addressText(const sockaddr_storage& sa, std::string& ip, int& port);
// The standard reason phrase of a status; empty for a status without one.
std::string_view reasonPhrase(int status);
// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale; made once per second per thread.
const std::string& httpDate();
// Splits the request target into the path, decoded for routing ("/slot%2Ffree" routes as
// "/slot/free"), and the raw query. False for a target that is not a path, an absolute URL
// or "*", or that holds a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& query);
// The status line and header fields of an answer.
std::string answerHead(int minor, int status, const ServerResponse& out, bool bodyAllowed,
                       bool close);

}  // namespace varno::net::wire

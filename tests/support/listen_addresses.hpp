#pragma once
// The addresses a TCP port is listened on, as the kernel's socket tables show them: a test sees
// whether a server bound one address or every interface without connecting anywhere but
// 127.0.0.1.
#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varno::testing {

// "127.0.0.1", "0.0.0.0", "::1", "::" ... for every listening socket on `port`, IPv4 first.
inline std::vector<std::string> listenAddresses(int port) {
  std::vector<std::string> out;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // The address is printed as the words of its bytes in this machine's order.
      const std::string hex = local.substr(0, colon);
      unsigned char bytes[16] = {};
      for (size_t word = 0; word * 8 < hex.size() && word < 4; ++word) {
        uint32_t w = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        for (int b = 0; b < 4; ++b) bytes[word * 4 + b] = static_cast<unsigned char>(w >> (8 * b));
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
      out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace varno::testing

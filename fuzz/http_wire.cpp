// The HTTP readers of outside bytes: a request's head, a chunked body and a target's answer. No
// crash, and bytes that arrive in pieces (the first input byte sets their size) read exactly as
// the same bytes arriving at once: the outcome, the head's length and the body agree (a refused
// body may be refused at another byte).
#include "net/http_wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace wire = varno::net::wire;

namespace {

constexpr size_t kMaxHead = 4096;
constexpr size_t kMaxBody = 1024;

wire::HeadScan scanInPieces(std::string_view in, size_t piece) {
  size_t checked = 0;
  for (size_t n = std::min(piece, in.size());; n = std::min(n + piece, in.size())) {
    auto scan = wire::scanHead(in.substr(0, n), kMaxHead, checked);
    if (scan.status != 0 || scan.length != 0 || n == in.size()) return scan;
  }
}

// Feeds `in` to `read` a piece at a time, as a socket would hand it over, keeping what `read`
// did not take, until it says more than kMore or the bytes run out: its last step.
template <typename Step, typename Read>
Step feed(std::string_view in, size_t piece, Read read) {
  std::string buffered;
  size_t fed = 0;
  for (;;) {
    size_t n = std::min(piece, in.size() - fed);
    buffered.append(in.substr(fed, n));
    fed += n;
    size_t used = 0;
    Step step = read(std::string_view(buffered), used);
    if (used > buffered.size()) std::abort();
    buffered.erase(0, used);
    if (step != Step::kMore || fed == in.size()) return step;
  }
}

// A chunked body read from `in`, all at once or a piece at a time: the last step and the body.
std::pair<wire::ChunkedReader::Step, std::string> readChunks(std::string_view in, size_t piece) {
  wire::ChunkedReader reader;
  std::string body;
  auto step = feed<wire::ChunkedReader::Step>(in, piece, [&](std::string_view b, size_t& used) {
    return reader.read(b, used, body, kMaxBody);
  });
  return {step, body};
}

std::pair<wire::ResponseReader::Step, std::string> readAnswer(std::string_view in, size_t piece,
                                                              int& status) {
  wire::ResponseReader reader(kMaxBody);
  auto step = feed<wire::ResponseReader::Step>(
      in, piece, [&](std::string_view b, size_t& used) { return reader.read(b, used); });
  status = reader.status();
  return {step, reader.body()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = scanInPieces(in, in.size() + 1);
  auto parts = scanInPieces(in, piece);
  if (whole.status != parts.status || whole.length != parts.length) std::abort();
  if (whole.length > 0) {
    if (whole.length > in.size() || whole.length > kMaxHead) std::abort();
    std::string_view head = in.substr(0, whole.length);
    wire::RequestHead h;
    if (wire::parseHead(head, h) == 0) {
      auto inside = [&](std::string_view v) {
        return v.empty() ||
               (v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size());
      };
      if (!inside(h.method) || !inside(h.target) || !inside(h.host) || h.method.empty()) {
        std::abort();
      }
      // A head that parsed names a version this side speaks.
      if (h.minor != 0 && h.minor != 1) std::abort();
      for (const auto& [k, v] : h.fields) {
        if (!inside(k) || !inside(v) || k.empty()) std::abort();
      }
    }
    std::string_view rest = in.substr(whole.length);
    auto a = readChunks(rest, rest.size() + 1);
    auto b = readChunks(rest, piece);
    // A refused body may stop at another byte when it arrives in pieces.
    bool bad = a.first == wire::ChunkedReader::Step::kBad;
    if (a.first != b.first || (!bad && a.second != b.second) || a.second.size() > kMaxBody ||
        b.second.size() > kMaxBody) {
      std::abort();
    }
  }

  int statusA = 0, statusB = 0;
  auto a = readAnswer(in, in.size() + 1, statusA);
  auto b = readAnswer(in, piece, statusB);
  bool bad = a.first == wire::ResponseReader::Step::kBad;
  if (a.first != b.first || (!bad && (a.second != b.second || statusA != statusB)) ||
      a.second.size() > kMaxBody || b.second.size() > kMaxBody) {
    std::abort();
  }
  return 0;
}

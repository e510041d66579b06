#pragma once
// Error values. Every operation that can fail returns Result<T> (std::expected); an Error
// carries its full message and, when it wraps, its cause, so callers can test what went wrong
// ("context: %w" gives "context: " + the cause's text).
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varno {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // A short machine-readable kind for callers that must tell failures apart
  // (for example "not_found" for a missing file); empty when nobody needs it.
  const std::string& kind() const { return kind_; }
  Error& setKind(std::string k) {
    kind_ = std::move(k);
    return *this;
  }
  // True when this error or any error it wraps has the given kind.
  bool is(std::string_view k) const { return kind_ == k || (cause_ && cause_->is(k)); }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
  std::string kind_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// errorf("no token found") / errorf("bad %s", x): a new error with a formatted message.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// wrap("registering with relay", cause) -> "registering with relay: <cause>"; the cause's kind
// is kept reachable through is().
inline Error wrap(std::string_view context, Error cause) {
  std::string msg = std::string(context) + ": " + cause.message();
  return Error(std::move(msg), std::move(cause));
}

// wrapf("parsing %s", path)(cause)-style helper: wrap with a formatted context.
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

inline Status ok() { return {}; }

}  // namespace varno

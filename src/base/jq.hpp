#pragma once
// jq filters (the real jq language, from Debian's libjq) over JSON text. libjq is opened when
// the first filter is compiled, not when the program starts: only a command given --jq pays for
// loading it and its regular-expression library.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace varno::jq {

// One value a filter produced.
struct Output {
  bool isString = false;  // a JSON string: text holds its raw contents
  std::string text;       // otherwise the value as compact JSON
};

class Filter {
 public:
  // Loads libjq (once per process) and compiles the expression. Errors: "loading libjq: <why>",
  // or jq's own compile messages ("syntax error, unexpected INVALID_CHARACTER … at
  // <top-level>, line 1:\n.[").
  static Result<Filter> compile(std::string_view expression);

  // Runs the filter on one JSON document. `out` gets every value produced, in order, up to the
  // first run-time error, which is returned ("Cannot index array with string \"x\"").
  Status run(std::string_view json, std::vector<Output>& out) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varno::jq

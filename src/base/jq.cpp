#include "base/jq.hpp"

#include <jq.h>

#include <mutex>
#include <optional>

#include "base/shared_library.hpp"
#include "base/text.hpp"

namespace varno::jq {

namespace detail {

// The libjq functions a filter calls, resolved from the loaded library.
struct Api {
  decltype(&::jq_init) init;
  decltype(&::jq_set_error_cb) set_error_cb;
  decltype(&::jq_compile) compile;
  decltype(&::jq_start) start;
  decltype(&::jq_next) next;
  decltype(&::jq_teardown) teardown;
  decltype(&::jq_halted) halted;
  decltype(&::jq_get_exit_code) get_exit_code;
  decltype(&::jq_get_error_message) get_error_message;
  decltype(&::jv_parse_sized) parse_sized;
  decltype(&::jv_get_kind) get_kind;
  decltype(&::jv_copy) copy;
  decltype(&::jv_free) free;
  decltype(&::jv_invalid_has_msg) invalid_has_msg;
  decltype(&::jv_invalid_get_msg) invalid_get_msg;
  decltype(&::jv_string_value) string_value;
  decltype(&::jv_string_length_bytes) string_length_bytes;
  decltype(&::jv_number_value) number_value;
  decltype(&::jv_dump_string) dump_string;
};

}  // namespace detail

namespace {

using detail::Api;

Result<Api> load() {
  auto lib = sys::SharedLibrary::open("libjq.so.1", "libjq");
  if (!lib) return fail(lib.error());
  Api api{};
#define VARNO_JQ_FN(field, name) lib->resolve(#name, api.field)
  VARNO_JQ_FN(init, jq_init);
  VARNO_JQ_FN(set_error_cb, jq_set_error_cb);
  VARNO_JQ_FN(compile, jq_compile);
  VARNO_JQ_FN(start, jq_start);
  VARNO_JQ_FN(next, jq_next);
  VARNO_JQ_FN(teardown, jq_teardown);
  VARNO_JQ_FN(halted, jq_halted);
  VARNO_JQ_FN(get_exit_code, jq_get_exit_code);
  VARNO_JQ_FN(get_error_message, jq_get_error_message);
  VARNO_JQ_FN(parse_sized, jv_parse_sized);
  VARNO_JQ_FN(get_kind, jv_get_kind);
  VARNO_JQ_FN(copy, jv_copy);
  VARNO_JQ_FN(free, jv_free);
  VARNO_JQ_FN(invalid_has_msg, jv_invalid_has_msg);
  VARNO_JQ_FN(invalid_get_msg, jv_invalid_get_msg);
  VARNO_JQ_FN(string_value, jv_string_value);
  VARNO_JQ_FN(string_length_bytes, jv_string_length_bytes);
  VARNO_JQ_FN(number_value, jv_number_value);
  VARNO_JQ_FN(dump_string, jv_dump_string);
#undef VARNO_JQ_FN
  if (auto st = lib->check(); !st) return fail(st.error());
  return api;
}

// The process-wide table, loaded on the first call; a failure is remembered.
Result<const Api*> api() {
  static std::once_flag once;
  static std::optional<Result<Api>> loaded;
  std::call_once(once, [] { loaded = load(); });
  if (!*loaded) return fail(loaded->error());
  return &**loaded;
}

// The text of a string value, consuming it.
std::string take(const Api& a, jv s) {
  std::string out(a.string_value(s), static_cast<size_t>(a.string_length_bytes(a.copy(s))));
  a.free(s);
  return out;
}

// Any value as text, consuming it: a string as it is, anything else as compact JSON.
std::string describe(const Api& a, jv v) {
  if (a.get_kind(v) == JV_KIND_STRING) return take(a, v);
  return take(a, a.dump_string(v, 0));
}

// jq's own messages begin with "jq: error: " and end with a count of compile errors; the
// command says that it is a jq error in its own words.
std::string cleanMessage(std::string_view m) {
  std::string s(text::trimSpace(m));
  for (std::string_view prefix : {"jq: error: ", "jq: "}) {
    if (s.starts_with(prefix)) {
      s.erase(0, prefix.size());
      break;
    }
  }
  return s;
}

}  // namespace

struct Filter::State {
  const detail::Api* api = nullptr;
  jq_state* jq = nullptr;
  std::vector<std::string> messages;  // what jq reported through its error callback
  ~State() {
    if (jq) api->teardown(&jq);
  }
};

Result<Filter> Filter::compile(std::string_view expression) {
  auto a = api();
  if (!a) return fail(a.error());
  auto state = std::make_shared<State>();
  state->api = *a;
  state->jq = (*a)->init();
  if (!state->jq) return fail(errorf("jq: cannot allocate its state"));
  (*a)->set_error_cb(
      state->jq,
      [](void* data, jv msg) {
        auto* st = static_cast<State*>(data);
        std::string text = describe(*st->api, msg);
        // The closing "jq: 1 compile error" adds nothing to the messages before it.
        if (text.find("compile error") != std::string::npos && text.starts_with("jq: ") &&
            !text.starts_with("jq: error")) {
          return;
        }
        st->messages.push_back(cleanMessage(text));
      },
      state.get());
  // jq_compile reads a NUL-terminated text: an expression with a NUL inside is cut there by
  // jq itself, so it is refused instead.
  if (expression.find('\0') != std::string_view::npos) {
    return fail(errorf("the expression contains a NUL byte"));
  }
  std::string expr(expression);
  if (!(*a)->compile(state->jq, expr.c_str())) {
    std::string all;
    for (const auto& m : state->messages) all += (all.empty() ? "" : "\n") + m;
    if (all.empty()) all = "the expression does not compile";
    return fail(Error(all));
  }
  state->messages.clear();
  Filter f;
  f.state_ = std::move(state);
  return f;
}

Status Filter::run(std::string_view json, std::vector<Output>& out) const {
  const Api& a = *state_->api;
  jv input = a.parse_sized(json.data(), static_cast<int>(json.size()));
  if (a.get_kind(input) == JV_KIND_INVALID) {
    std::string why = a.invalid_has_msg(a.copy(input)) ? describe(a, a.invalid_get_msg(input))
                                                       : (a.free(input), std::string("invalid"));
    return fail(errorf("jq: reading the input: {}", why));
  }
  a.start(state_->jq, input, 0);
  while (true) {
    jv r = a.next(state_->jq);
    jv_kind kind = a.get_kind(r);
    if (kind == JV_KIND_INVALID) {
      if (a.invalid_has_msg(a.copy(r))) {
        jv msg = a.invalid_get_msg(r);
        bool isString = a.get_kind(msg) == JV_KIND_STRING;
        std::string text = describe(a, msg);
        return fail(isString ? Error(cleanMessage(text))
                             : errorf("error (not a string): {}", text));
      }
      a.free(r);
      break;
    }
    if (kind == JV_KIND_STRING) {
      out.push_back({.isString = true, .text = take(a, r)});
    } else {
      out.push_back({.isString = false, .text = take(a, a.dump_string(r, 0))});
    }
  }
  if (a.halted(state_->jq)) {
    // `halt` ends the run quietly; `halt_error` ends it with a status and a message.
    jv code = a.get_exit_code(state_->jq);
    bool failed = a.get_kind(code) == JV_KIND_NUMBER && a.number_value(code) != 0;
    double status = failed ? a.number_value(code) : 0;
    a.free(code);
    jv msg = a.get_error_message(state_->jq);
    jv_kind mk = a.get_kind(msg);
    std::string text;
    if (mk == JV_KIND_INVALID || mk == JV_KIND_NULL) {
      a.free(msg);
    } else {
      text = std::string(text::trimSpace(describe(a, msg)));
    }
    if (failed) {
      if (text.empty()) text = fmt::format("halted with status {}", status);
      return fail(Error(text));
    }
  }
  return ok();
}

}  // namespace varno::jq

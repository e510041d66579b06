#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/swar.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace varno::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      if (char letter = text::shortEscape(b, true); letter != 0) {
        out += '\\';
        out += letter;
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    auto [r, n] = utf8::decode(s.substr(i));
    if (r == utf8::kReplacement && n == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class J>
void encodeValue(std::string& out, const J& v, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        appendQuoted(out, it.key());
        out += indent > 0 ? ": " : ":";
        encodeValue(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        encodeValue(out, e, indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      appendQuoted(out, v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += v.dump();
      return;
    default:
      out += "null";
      return;
  }
}

// Go-like rendering of a byte in error messages: 'x', '\n', '"'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::append(rune, c);
  std::string q = text::quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

constexpr int kMaxDepth = 10000;

// A reader that builds the document without recursion, so hostile nesting cannot exhaust the
// stack; its messages follow the usual wording of JSON decoders.
class Reader {
 public:
  Reader(std::string_view in, bool stream) : in_(in), stream_(stream) {}

  // The whole document; of a top-level object only what the picker's paths lead to is kept.
  Result<Value> readPicked(std::span<const Picker::Node> nodes, std::span<Value> picked) {
    skipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '{') {
      for (auto& v : picked) {
        if (!v.is_null()) v = nullptr;
      }
      return read(true);
    }
    // Pickers are small: their choices fit on the stack.
    constexpr size_t kOnStack = 48;
    std::array<Choice, kOnStack> few;
    std::vector<Choice> many;
    std::span<Choice> choices(few.data(), std::min(nodes.size(), kOnStack));
    if (nodes.size() > kOnStack) {
      many.resize(nodes.size());
      choices = many;
    }
    if (auto st = pickObject(nodes, 0, 0, picked, choices); !st) return fail(st.error());
    if (auto st = atEnd(); !st) return fail(st.error());
    // What this document did not give keeps nothing of an earlier one's.
    for (size_t c = 1; c < nodes.size(); ++c) {
      if (nodes[c].path < 0 || choices[c].seen) continue;
      Value& v = picked[static_cast<size_t>(nodes[c].path)];
      if (!v.is_null()) v = nullptr;
    }
    return Value::object();
  }

  Result<Value> read(bool wholeDocument) {
    skipSpace();
    if (pos_ == in_.size() && stream_) return fail(Error("EOF").setKind("eof"));
    auto v = readValue();
    if (!v) return v;
    if (wholeDocument) {
      if (auto st = atEnd(); !st) return fail(st.error());
    }
    return v;
  }

 private:
  // A container being read: what it holds so far when it is kept.
  struct Frame {
    Value container;
    std::string key;
    bool isObject = false;
  };

  // Which member a picked name was taken from. Only a name that differs from the one asked for
  // in letter case is ever compared again, so only such a name is kept (in fromStore_).
  struct Choice {
    uint32_t fromAt = 0, fromSize = 0;
    bool exact = false;
    bool seen = false;
  };

  // The members of the object at pos_ (its '{'), `depth` containers deep: those the node's names
  // ask for are picked, the others checked. member() takes the exact name, else the least of the
  // names equal to it ignoring case (the first of a sorted object), and of equal names the last.
  Status pickObject(std::span<const Picker::Node> nodes, size_t at, size_t depth,
                    std::span<Value> picked, std::span<Choice> choices) {
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return ok();
    }
    if (depth >= kMaxDepth) return fail(Error("exceeded max depth"));
    const Picker::Node& node = nodes[at];
    for (;;) {
      std::string_view key;
      if (auto st = readKeyView(key, "looking for beginning of object key string"); !st) {
        return st;
      }
      size_t c = node.first;
      const size_t end = node.first + node.count;
      bool exact = false;
      for (; c < end; ++c) {
        const std::string& name = nodes[c].name;
        if (key.size() != name.size()) continue;
        exact = key == name;  // most members are named as asked
        if (exact || text::equalFold(key, name)) break;
      }
      Choice* ch = c < end ? &choices[c] : nullptr;
      Status st = ok();
      if (ch && (exact || (!ch->exact && (!ch->seen || key <= chosenName(*ch))))) {
        if (!exact) {
          ch->fromAt = static_cast<uint32_t>(fromStore_.size());
          ch->fromSize = static_cast<uint32_t>(key.size());
          fromStore_ += key;
        }
        const bool again = ch->seen;
        ch->exact = exact;
        ch->seen = true;
        st = pickValue(nodes, c, depth + 1, picked, choices, again);
      } else {
        st = skipValue(depth + 1);
      }
      if (!st) return st;
      skipSpace();
      if (pos_ >= in_.size()) return fail(eofError());
      char d = in_[pos_];
      if (d == '}') {
        ++pos_;
        return ok();
      }
      if (d != ',') return fail(invalid("after object key:value pair"));
      ++pos_;
      skipSpace();
    }
  }

  // The value of a picked name: kept when a path ends there, else searched further.
  Status pickValue(std::span<const Picker::Node> nodes, size_t at, size_t depth,
                   std::span<Value> picked, std::span<Choice> choices, bool again) {
    const Picker::Node& node = nodes[at];
    if (node.path >= 0) {
      Value& into = picked[static_cast<size_t>(node.path)];
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == '"') {    // most picked values are texts
        if (!into.is_string()) into = std::string();  // else its room is used again
        return readStringInto(into.get_ref<std::string&>());
      }
      auto v = readValue(depth);
      if (!v) return fail(v.error());
      into = std::move(*v);
      return ok();
    }
    if (again) forget(nodes, at, choices);  // an earlier member of this name no longer counts
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '{') return pickObject(nodes, at, depth, picked, choices);
    return skipValue(depth);
  }

  std::string_view chosenName(const Choice& ch) const {
    return std::string_view(fromStore_).substr(ch.fromAt, ch.fromSize);
  }

  static void forget(std::span<const Picker::Node> nodes, size_t at, std::span<Choice> choices) {
    const Picker::Node& node = nodes[at];
    for (size_t c = node.first; c < node.first + node.count; ++c) {
      choices[c] = Choice{};  // a name not picked again is emptied at the end
      if (nodes[c].path < 0) forget(nodes, c, choices);
    }
  }

  // Checks a value `depth` containers deep as readValue() does, without keeping it.
  Status skipValue(size_t depth) {
    auto v = walkValue<false>(depth);
    return v ? ok() : fail(v.error());
  }

  unsigned char cur() const { return static_cast<unsigned char>(in_[pos_]); }

  // Only white space may follow the top-level value.
  Status atEnd() {
    skipSpace();
    if (pos_ < in_.size()) {
      return fail(errorf("invalid character {} after top-level value", quoteChar(cur())));
    }
    return ok();
  }

  void skipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Error eofError() const {
    return stream_ ? Error("unexpected EOF") : Error("unexpected end of JSON input");
  }

  Error invalid(std::string_view context) const {
    if (pos_ >= in_.size()) return eofError();
    return errorf("invalid character {} {}", quoteChar(cur()), context);
  }

  // A value nested `depth` containers deep.
  Result<Value> readValue(size_t depth = 0) { return walkValue<true>(depth); }

  // A value nested `depth` containers deep, built (kKeep) or only checked, with the same errors
  // either way.
  template <bool kKeep>
  Result<Value> walkValue(size_t depth) {
    std::vector<Frame>& stack = frames_;
    stack.clear();
    Value value;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (pos_ >= in_.size()) return fail(eofError());
      char c = in_[pos_];
      bool open = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          if constexpr (kKeep) value = c == '{' ? Value::object() : Value::array();
        } else {
          if (depth + stack.size() >= kMaxDepth) return fail(Error("exceeded max depth"));
          Frame& f = stack.emplace_back();
          f.isObject = c == '{';
          if constexpr (kKeep) f.container = f.isObject ? Value::object() : Value::array();
          open = true;
          if (f.isObject) {
            if (auto st = frameKey<kKeep>(f); !st) return fail(st.error());
          }
        }
      } else if (c == '"') {
        Status st = ok();
        if constexpr (kKeep) {
          value = std::string();
          st = readStringInto(value.get_ref<std::string&>());
        } else {
          st = skipString();
        }
        if (!st) return fail(st.error());
      } else if (c == 't' || c == 'f' || c == 'n') {
        auto v = readLiteral();
        if (!v) return v;
        if constexpr (kKeep) value = std::move(*v);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto v = readNumber();
        if (!v) return v;
        if constexpr (kKeep) value = std::move(*v);
      } else {
        return fail(invalid("looking for beginning of value"));
      }
      if (open) continue;

      // A value is complete: store it and close every container that ends here.
      for (;;) {
        if (stack.empty()) return value;
        Frame& top = stack.back();
        if constexpr (kKeep) {
          if (top.isObject) {
            top.container.get_ref<Value::object_t&>().insert_or_assign(std::move(top.key),
                                                                       std::move(value));
          } else {
            top.container.get_ref<Value::array_t&>().push_back(std::move(value));
          }
        }
        skipSpace();
        if (pos_ >= in_.size()) return fail(eofError());
        char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (top.isObject) {
            skipSpace();
            if (auto st = frameKey<kKeep>(top); !st) return fail(st.error());
          }
          break;  // the next element follows
        }
        if (d == (top.isObject ? '}' : ']')) {
          ++pos_;
          if constexpr (kKeep) value = std::move(top.container);
          stack.pop_back();
          continue;
        }
        return fail(invalid(top.isObject ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // The key of a member of the container being read: kept in its frame, or only checked.
  template <bool kKeep>
  Status frameKey(Frame& f) {
    std::string_view key;
    if (auto st = readKeyView(key, "looking for beginning of object key string"); !st) return st;
    if constexpr (kKeep) f.key.assign(key);
    return ok();
  }

  // Reads `"key"` and the colon after it, giving the key as a view: into the input when it
  // holds no escape or non-ASCII byte (most keys), else into key_.
  Status readKeyView(std::string_view& key, std::string_view context) {
    if (pos_ >= in_.size()) return fail(eofError());
    if (in_[pos_] != '"') return fail(invalid(context));
    size_t end = plainRunEnd(pos_ + 1);
    if (end < in_.size() && in_[end] == '"') {
      key = std::string_view(in_.data() + pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
    } else {
      if (auto st = readStringInto(key_); !st) return st;
      key = key_;
    }
    skipSpace();
    if (pos_ >= in_.size()) return fail(eofError());
    if (in_[pos_] != ':') return fail(invalid("after object key"));
    ++pos_;
    return ok();
  }

  Result<Value> readLiteral() {
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    char c = in_[pos_];
    std::string_view word = c == 't' ? kWords[0] : c == 'f' ? kWords[1] : kWords[2];
    for (size_t i = 1; i < word.size(); ++i) {
      size_t p = pos_ + i;
      if (p >= in_.size()) {
        pos_ = p;
        return fail(eofError());
      }
      if (in_[p] != word[i]) {
        pos_ = p;
        return fail(errorf("invalid character {} in literal {} (expecting {})", quoteChar(cur()),
                           word, quoteChar(static_cast<unsigned char>(word[i]))));
      }
    }
    pos_ += word.size();
    if (c == 'n') return Value(nullptr);
    return Value(c == 't');
  }

  Result<Value> readNumber() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    bool isFloat = false;
    if (in_[pos_] == '-') {
      ++pos_;
      if (!digit()) return fail(invalid("in numeric literal"));
    }
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      if (!digit()) return fail(invalid("after decimal point in numeric literal"));
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit()) return fail(invalid("in exponent of numeric literal"));
      while (digit()) ++pos_;
    }
    const char* b = in_.data() + start;
    const char* e = in_.data() + pos_;
    if (!isFloat) {
      int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return Value(i);
      uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Value(u);
    }
    double d = 0;
    if (auto r = std::from_chars(b, e, d); r.ec == std::errc::result_out_of_range) {
      // strtod gives the saturated value (an infinity or zero) that typed readers then judge.
      std::string copy(b, e);
      d = std::strtod(copy.c_str(), nullptr);
    }
    return Value(d);
  }

  // Reads four hex digits after "\u"; -1 on error (pos_ at the bad character).
  Result<char32_t> readHex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return fail(eofError());
      int h = text::hexValue(in_[pos_]);
      if (h < 0) return fail(invalid("in \\u hexadecimal character escape"));
      v = (v << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return v;
  }

  // Where the run of plain characters (no quote, backslash, control byte or non-ASCII byte)
  // that starts at `from` ends.
  size_t plainRunEnd(size_t from) const {
    static constexpr auto kPlain = [] {
      std::array<bool, 256> t{};
      for (int b = 0x20; b < 0x80; ++b) t[static_cast<size_t>(b)] = b != '"' && b != '\\';
      return t;
    }();
    const char* p = in_.data() + from;
    const char* end = in_.data() + in_.size();
    // Eight bytes at a time: the first that ends the run is a quote, a backslash, a control
    // byte or a byte with the high bit set.
    if constexpr (swar::kUsable) {
      while (end - p >= 8) {
        uint64_t w = swar::load(p);
        uint64_t stop =
            swar::equalTo(w, '"') | swar::equalTo(w, '\\') | swar::below(w, 0x20) | swar::high(w);
        if (stop) return static_cast<size_t>(p - in_.data()) + swar::firstFlagged(stop);
        p += 8;
      }
    }
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<size_t>(p - in_.data());
  }

  // Checks a string literal as readStringInto() does, without keeping it.
  Status skipString() {
    size_t start = pos_;
    size_t end = plainRunEnd(pos_ + 1);
    if (end < in_.size() && in_[end] == '"') {
      pos_ = end + 1;
      return ok();
    }
    pos_ = start;
    return readStringInto(scratch_);
  }

  // Reads a string literal into out; invalid UTF-8 and lone surrogates become U+FFFD.
  Status readStringInto(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      size_t runStart = pos_;
      pos_ = plainRunEnd(pos_);
      out.append(in_.data() + runStart, pos_ - runStart);
      if (pos_ >= in_.size()) return fail(eofError());
      auto b = cur();
      if (b == '"') {
        ++pos_;
        return ok();
      }
      if (b < 0x20) return fail(invalid("in string literal"));
      if (b >= 0x80) {
        auto [r, n] = utf8::decode(in_.substr(pos_));
        if (r == utf8::kReplacement && n == 1) {
          utf8::append(out, utf8::kReplacement);
        } else {
          out.append(in_.data() + pos_, n);
        }
        pos_ += n;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= in_.size()) return fail(eofError());
      char e = in_[pos_];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          ++pos_;
          auto r = readHex4();
          if (!r) return fail(r.error());
          char32_t rune = *r;
          if (rune >= 0xD800 && rune < 0xDC00) {
            // A high surrogate pairs only with an immediately following low one.
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              auto low = readHex4();
              if (!low) return fail(low.error());
              if (*low >= 0xDC00 && *low < 0xE000) {
                rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                rune = utf8::kReplacement;
                pos_ = save;  // the second escape stands on its own
              }
            } else {
              rune = utf8::kReplacement;
            }
          } else if (rune >= 0xDC00 && rune < 0xE000) {
            rune = utf8::kReplacement;
          }
          utf8::append(out, rune);
          continue;  // pos_ is already past the escape
        }
        default:
          return fail(invalid("in string escape code"));
      }
      ++pos_;
    }
  }

  std::string_view in_;
  bool stream_;
  size_t pos_ = 0;
  // What checking reads into, kept from value to value: keys, texts and open containers.
  std::string key_;
  std::string scratch_;
  std::vector<Frame> frames_;
  std::string fromStore_;  // the picker's names taken from members of another letter case
};

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error typeError(const Value& v, std::string_view key, std::string_view want) {
  if (v.is_number()) {
    return errorf("json: cannot unmarshal number {} into field {} of type {}", v.dump(),
                  text::quote(key), want);
  }
  return errorf("json: cannot unmarshal {} into field {} of type {}", typeName(v), text::quote(key),
                want);
}

}  // namespace

std::string encode(const Ordered& v, int indent) {
  std::string out;
  encodeValue(out, v, indent, 0);
  return out;
}

std::string encode(const Value& v, int indent) {
  std::string out;
  encodeValue(out, v, indent, 0);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

Result<Value> parseDocument(std::string_view bytes) {
  try {
    return Reader(bytes, false).read(true);
  } catch (const std::exception& e) {  // allocation failure
    return fail(errorf("json: {}", e.what()));
  }
}

Picker::Picker(std::initializer_list<std::initializer_list<std::string_view>> paths) {
  std::vector<std::span<const std::string_view>> spans;
  for (const auto& path : paths) spans.emplace_back(path.begin(), path.size());
  build(spans);
}

Picker::Picker(std::span<const std::string_view> names) {
  std::vector<std::span<const std::string_view>> spans;
  for (const auto& name : names) spans.emplace_back(&name, 1);
  build(spans);
}

void Picker::build(std::span<const std::span<const std::string_view>> paths) {
  struct Draft {
    std::string name;
    int path = -1;
    std::vector<Draft> inside;
  };
  Draft top;
  for (const auto& path : paths) {
    Draft* at = &top;
    for (std::string_view name : path) {
      auto it = std::find_if(at->inside.begin(), at->inside.end(),
                             [&](const Draft& d) { return d.name == name; });
      if (it == at->inside.end()) it = at->inside.insert(it, Draft{std::string(name), -1, {}});
      at = &*it;
    }
    at->path = static_cast<int>(paths_++);
  }
  // Breadth first, so that the names asked for inside one node lie side by side.
  std::vector<const Draft*> order{&top};
  nodes_.push_back(Node{});
  for (size_t i = 0; i < order.size(); ++i) {
    nodes_[i].first = nodes_.size();
    nodes_[i].count = order[i]->inside.size();
    for (const Draft& d : order[i]->inside) {
      nodes_.push_back(Node{d.name, d.path, 0, 0});
      order.push_back(&d);
    }
  }
}

Result<Value> Picker::parse(std::string_view bytes, std::span<Value> picked) const {
  try {
    return Reader(bytes, false).readPicked(nodes_, picked);
  } catch (const std::exception& e) {  // allocation failure
    return fail(errorf("json: {}", e.what()));
  }
}

Result<Value> parseFirstValue(std::string_view bytes) {
  try {
    return Reader(bytes, true).read(false);
  } catch (const std::exception& e) {
    return fail(errorf("json: {}", e.what()));
  }
}

const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Value::object_t&>();
  const Value* found = nullptr;
  if (auto it = map.find(key); it != map.end()) {
    found = &it->second;
  } else {
    for (const auto& [k, v] : map) {
      if (text::equalFold(k, key)) {
        found = &v;
        break;
      }
    }
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

Status requireObject(const Value& v) {
  if (v.is_object()) return ok();
  if (v.is_number()) {
    return fail(errorf("json: cannot unmarshal number {} into value of type object", v.dump()));
  }
  return fail(errorf("json: cannot unmarshal {} into value of type object", typeName(v)));
}

Status getString(const Value& obj, std::string_view key, std::string& out) {
  return readString(member(obj, key), key, out);
}

Status readString(const Value* v, std::string_view key, std::string& out) {
  if (!v) return ok();
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  out = v->get_ref<const std::string&>();
  return ok();
}

Status getInt64(const Value& obj, std::string_view key, int64_t& out) {
  return readInt64(member(obj, key), key, out);
}

Status readInt64(const Value* v, std::string_view key, int64_t& out) {
  if (!v) return ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return ok();
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return ok();
  }
  return fail(typeError(*v, key, "int64"));
}

Status getInt(const Value& obj, std::string_view key, int& out) {
  const Value* v = member(obj, key);
  if (!v) return ok();
  int64_t wide = 0;
  if (auto st = getInt64(obj, key, wide); !st) return fail(typeError(*v, key, "int"));
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return fail(typeError(*v, key, "int"));
  }
  out = static_cast<int>(wide);
  return ok();
}

Status getBool(const Value& obj, std::string_view key, bool& out) {
  return readBool(member(obj, key), key, out);
}

Status readBool(const Value* v, std::string_view key, bool& out) {
  if (!v) return ok();
  if (!v->is_boolean()) return fail(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return ok();
}

Status getStringMap(const Value& obj, std::string_view key,
                    std::map<std::string, std::string>& out) {
  const Value* v = member(obj, key);
  if (!v) return ok();
  if (!v->is_object()) return fail(typeError(*v, key, "map[string]string"));
  std::map<std::string, std::string> result;
  for (const auto& [k, e] : v->get_ref<const Value::object_t&>()) {
    if (e.is_null()) {
      result[k];
      continue;
    }
    if (!e.is_string()) return fail(typeError(e, key, "string"));
    result[k] = e.get_ref<const std::string&>();
  }
  out = std::move(result);
  return ok();
}

}  // namespace varno::json

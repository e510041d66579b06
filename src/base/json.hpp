#pragma once
// The program's JSON rules, on top of nlohmann::json.
//
// Writing: build an nlohmann::ordered_json with record fields in their documented order (maps:
// insert keys in ascending byte order, e.g. by iterating a std::map) and pass it to encode().
// encode() writes <, >, &, U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 and
// replaces each invalid UTF-8 byte by U+FFFD (written as the escape \ufffd); other control
// characters as \b \f \n \r \t or \u00XX; indent 0 gives compact output, 2 gives two spaces a
// level (empty objects and arrays stay {} and []). Floats are written as nlohmann does.
//
// Reading: parseDocument() decodes the bytes (anything but white space after the value is an
// error); parseFirstValue() reads the first JSON value and ignores what follows. Record fields
// are then read with the get* helpers: key names match without regard to letter case (an exact
// match wins), a missing key or null leaves the field untouched (its zero value), a value of the
// wrong type is an error.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace varno::json {

using Value = nlohmann::json;            // what the readers return
using Ordered = nlohmann::ordered_json;  // what records build for writing

// Serialises with the program's escaping rules. indent 0: compact; indent 2: two spaces per level.
std::string encode(const Ordered& v, int indent = 0);
std::string encode(const Value& v, int indent = 0);
// A JSON string literal (with quotes) under the program's escaping rules.
std::string quote(std::string_view s);

// Whole input must be one JSON value (white space around it allowed). Errors read like
// "unexpected end of JSON input" or "invalid character 'x' looking for beginning of value".
// Invalid UTF-8 and lone \u surrogates inside strings become U+FFFD; nesting deeper than
// 10000 fails with "exceeded max depth".
Result<Value> parseDocument(std::string_view bytes);
// The first JSON value of the input; the rest is ignored. Input with nothing but white space
// fails with "EOF" (error kind "eof"), a value cut short with "unexpected EOF".
Result<Value> parseFirstValue(std::string_view bytes);
// Decodes as parseDocument() does (with the same errors), for a reader that wants a few values
// of a document and not the document around them, which is checked but not built. Made once and
// used for many documents.
class Picker {
 public:
  // Each path names members from the top, e.g. {"comment", "user", "login"}. No path may begin
  // another, and the names asked for inside one object must differ from each other ignoring
  // letter case.
  explicit Picker(std::initializer_list<std::initializer_list<std::string_view>> paths);
  // Paths of one name each: members of the top-level object.
  explicit Picker(std::span<const std::string_view> names);

  // When the document is an object, picked[i] becomes what following path i with member() would
  // find (null for nothing) and the result is an empty object; otherwise the result is the
  // document. picked must be as long as there are paths. What picked holds from an earlier
  // parse is replaced, a text's room reused; after an error it holds no telling what.
  Result<Value> parse(std::string_view bytes, std::span<Value> picked) const;

  struct Node {
    std::string name;
    int path = -1;                // the path this name ends, or -1 for a name on the way
    size_t first = 0, count = 0;  // the names asked for inside it: nodes_[first, first + count)
  };

 private:
  void build(std::span<const std::span<const std::string_view>> paths);

  std::vector<Node> nodes_;  // nodes_[0] is the document; the names inside a node side by side
  size_t paths_ = 0;
};

// Finds a member of an object by key: exact match first, then the first case-insensitive match.
// Returns nullptr when absent or when the value is null.
const Value* member(const Value& obj, std::string_view key);

// Checks that v is an object (the error names what it got).
Status requireObject(const Value& v);

// Field readers: absent/null keeps `out`; wrong type fails with a message naming the key, e.g.
// `json: cannot unmarshal string into field "issue" of type int64`. Integers must be JSON
// integers that fit (1.0, 1e3 and 1.5 are rejected); on failure `out` is left unchanged.
Status getString(const Value& obj, std::string_view key, std::string& out);
Status getInt64(const Value& obj, std::string_view key, int64_t& out);
Status getInt(const Value& obj, std::string_view key, int& out);
Status getBool(const Value& obj, std::string_view key, bool& out);
// The same on a member already found (nullptr: absent or null).
Status readString(const Value* found, std::string_view key, std::string& out);
Status readInt64(const Value* found, std::string_view key, int64_t& out);
Status readBool(const Value* found, std::string_view key, bool& out);
// A JSON object of strings into a map, replacing its contents (absent/null keeps `out`; a null
// member becomes "").
Status getStringMap(const Value& obj, std::string_view key,
                    std::map<std::string, std::string>& out);

}  // namespace varno::json

/*
 * Checks JSON writing, parsing, path picking and typed field reading by comparing exact output and
 * exact error texts. The encoding tests turn Value and Ordered trees into text; the parsing tests
 * go from text to a result that holds a Value or an error. The Picker tests take parseDocument
 * followed by member as their reference, so both ways of reading must agree on values and on
 * errors. The typed readers write into a variable of the caller, and their test carries such
 * variables from one check to the next to show which reads left them alone.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace varno::json {
namespace {

TEST(JsonEncode, KeepsRecordOrderAndSortsMaps) {
  // The names go in neither ascending nor descending, so this output can come only from keeping
  // insertion order.
  Ordered rec;
  rec["zeta"] = 1;
  rec["alpha"] = "a";
  rec["mid"] = Ordered::object();
  EXPECT_EQ(encode(rec), R"({"zeta":1,"alpha":"a","mid":{}})");

  Value map;  // std::map storage: ascending byte order whatever the insertion order
  map["b"] = 1;
  // 'B' is 0x42 and 'a' is 0x61, so the capital comes first; an order that ignored case would put
  // "a" first.
  map["B"] = 2;
  map["a"] = 3;
  EXPECT_EQ(encode(map), R"({"B":2,"a":3,"b":1})");
}

TEST(JsonEncode, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
      // Each invalid byte becomes one U+FFFD: stray continuation, truncated sequence,
      // overlong form, surrogate, beyond U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80x", R"("\ufffd\ufffd\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) {
    // A string quoted on its own and one encoded as a Value must give the same bytes, invalid
    // input included.
    EXPECT_EQ(quote(c.in), c.want) << c.in;
    EXPECT_EQ(encode(Value(c.in)), c.want) << c.in;
  }
  // Keys follow the same rules.
  Ordered o;
  o["<k>\x80"] = true;
  EXPECT_EQ(encode(o), R"({"\u003ck\u003e\ufffd":true})");
}

TEST(JsonEncode, IndentsTwoSpacesAndKeepsEmptyContainersCompact) {
  Ordered v;
  v["name"] = "x";
  v["list"] = Ordered::array({1, Ordered::object({{"k", nullptr}}), Ordered::array()});
  v["empty"] = Ordered::object();
  v["flag"] = false;
  // The minimum is built as -max - 1 because the minus sign is not part of a literal, and
  // 9223372036854775808 alone does not fit a signed 64-bit type.
  v["neg"] = -9223372036854775807LL - 1;
  // This is 2^64 - 1, above the signed maximum. It survives only in unsigned storage; a double
  // would round it to 2^64.
  v["big"] = 18446744073709551615ULL;
  const char* want = R"({
  "name": "x",
  "list": [
    1,
    {
      "k": null
    },
    []
  ],
  "empty": {},
  "flag": false,
  "neg": -9223372036854775808,
  "big": 18446744073709551615
})";
  EXPECT_EQ(encode(v, 2), want);
  // Without an indent argument the same tree is written on one line, with no space after a colon
  // or comma.
  EXPECT_EQ(encode(v), R"({"name":"x","list":[1,{"k":null},[]],"empty":{},"flag":false,)"
                       R"("neg":-9223372036854775808,"big":18446744073709551615})");
  EXPECT_EQ(encode(Ordered::array(), 2), "[]");
  EXPECT_EQ(encode(Value(1.5)), "1.5");
}

TEST(JsonParse, DocumentVersusFirstValue) {
  // docOK belongs to the strict reading, where nothing but whitespace may follow the value.
  // firstOK belongs to the reading that stops after one value: {"a":1}garbage fails the first and
  // passes the second. A cut-off value fails both.
  struct Case {
    std::string in;
    bool docOK;
    bool firstOK;
  };
  const Case cases[] = {
      {R"( {"a":1} )", true, true},
      {"{\"a\":1}\n\n", true, true},
      {R"({"a":1} {"b":2})", false, true},
      {R"({"a":1}garbage)", false, true},
      {"[1,2]]", false, true},
      {"", false, false},
      {"   ", false, false},
      {R"({"a":)", false, false},
      {"{\"a\":1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDocument(c.in).has_value(), c.docOK) << c.in;
    auto first = parseFirstValue(c.in);
    EXPECT_EQ(first.has_value(), c.firstOK) << c.in;
  }
  auto first = parseFirstValue(R"({"a":1} trailing)");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
}

TEST(JsonParse, ErrorMessagesReadSensibly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The message depends on where reading stops. "tru" merely runs out of input, while "trux" meets
  // an 'x' where 'e' was due. In "[01]" the 0 is already a complete number, since JSON has no
  // leading zeros, so the 1 is reported as following an array element.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[01]", "invalid character '1' after array element"},
  };
  for (const auto& c : cases) {
    auto r = parseDocument(c.in);
    // Must be fatal: the next line reads error(), which is meaningful only on a failed result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  // A stream that holds nothing is a clean end, a cut-off value is not.
  EXPECT_EQ(parseFirstValue(" \n").error().message(), "EOF");
  // The kind tested by is() is separate from the message text, so a caller can detect the end of a
  // stream without comparing wording.
  EXPECT_TRUE(parseFirstValue("").error().is("eof"));
  EXPECT_EQ(parseFirstValue("{\"a\"").error().message(), "unexpected EOF");
}

TEST(JsonParse, DecodesValues) {
  auto v = parseDocument(
      R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","i":-42,"u":18446744073709551615,)"
      R"("f":1.5e2,"t":true,"n":null,"arr":[[],{}]})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["s"], "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"], -42);
  // 18446744073709551615 exceeds the signed maximum, so it has to be held as unsigned to stay
  // exact.
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  // The spelling decides the kind: 1.5e2 is a whole 150, yet it stays a float.
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["f"], 150.0);
  EXPECT_EQ((*v)["t"], true);
  EXPECT_TRUE((*v)["n"].is_null());
  EXPECT_EQ(encode(*v), R"({"arr":[[],{}],"f":150.0,"i":-42,"n":null,)"
                        R"("s":"a\"\\/\b\f\n\r\t)"
                        "\u00e9\U0001F600"
                        R"(","t":true,"u":18446744073709551615})");
}

TEST(JsonParse, ReplacesInvalidUtf8AndLoneSurrogates) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xE2\x82\"", "\uFFFD\uFFFD"},
      {"\"\\ud800x\"", "\uFFFDx"},
      {"\"\\udc00\"", "\uFFFD"},
      {"\"\\ud800\\u0041\"", "\uFFFDA"},
  };
  for (const auto& c : cases) {
    auto v = parseDocument(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Outside strings a bad byte is still a syntax error.
  EXPECT_FALSE(parseDocument("[1,\xff]"));
}

// Plain characters are scanned several at a time: whatever ends a run (the closing quote, an
// escape, a multi-byte character, a control byte) must be found at every offset, with text
// before and after it and across the end of the input.
TEST(JsonParse, StringsEndAndEscapeAtEveryOffset) {
  struct Special {
    std::string raw;   // as written in the document
    std::string want;  // decoded; empty with `error`
    bool error = false;
  };
  // DEL is an ordinary character; a stray byte becomes U+FFFD.
  const Special specials[] = {
      {"\\n", "\n"},    {"\\\"", "\""},     {"\\u00e9", "\u00e9"}, {"\u00e9", "\u00e9"},
      {"\x7f", "\x7f"}, {"\x01", "", true}, {"\x1f", "", true},    {"\xff", "\xef\xbf\xbd"},
  };
  // Offsets 0 to 17 place the special character at each position of an 8-byte or 16-byte group and
  // just beyond it. The 7, 8 and 9 trailing characters do the same for the closing quote around a
  // group of eight.
  for (size_t before = 0; before < 18; ++before) {
    for (size_t after : {0, 1, 7, 8, 9}) {
      for (const auto& sp : specials) {
        std::string doc = "\"" + std::string(before, 'a') + sp.raw + std::string(after, 'b') + "\"";
        // PrintToString escapes control bytes, so the failing document stays readable in the test
        // output.
        SCOPED_TRACE(::testing::PrintToString(doc));
        auto v = parseDocument(doc);
        ASSERT_EQ(bool(v), !sp.error);
        if (v) {
          EXPECT_EQ(*v, std::string(before, 'a') + sp.want + std::string(after, 'b'));
        }
      }
      // No closing quote: the run reaches the end of the input.
      EXPECT_FALSE(parseDocument("\"" + std::string(before + after, 'a')));
      auto plain = parseDocument("\"" + std::string(before + after, 'a') + "\"");
      ASSERT_TRUE(plain);
      EXPECT_EQ(*plain, std::string(before + after, 'a'));
    }
  }
}

TEST(JsonParse, DeepNestingIsBoundedNotFatal) {
  // Unbounded recursion could overflow the stack on this input. The brackets are never closed, so
  // the depth message also shows that parsing stopped before it reached the end of the input. The
  // balanced 5000 levels below must still be accepted, which puts the limit somewhere between the
  // two.
  std::string deep(200000, '[');
  auto r = parseDocument(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(parseDocument(ok));
}

TEST(JsonRead, MemberMatchesCaseInsensitivelyWithExactWinning) {
  auto v = *parseDocument(R"({"Issue":1,"issue":2,"REPO":"o/n","Title":null,"title":"x"})");
  EXPECT_EQ(*member(v, "issue"), 2);  // exact beats folded
  EXPECT_EQ(*member(v, "Issue"), 1);
  EXPECT_EQ(*member(v, "repo"), "o/n");
  EXPECT_EQ(member(v, "Title"), nullptr);  // null counts as absent, even on an exact match
  EXPECT_EQ(member(v, "missing"), nullptr);
  // A value that is not an object has no members. Code that goes down a path can therefore call
  // member without first checking the kind.
  EXPECT_EQ(member(Value::array(), "a"), nullptr);
}

// What a picker must find: the whole document, then member() down each path.
struct Walked {
  bool ok = false;
  std::string error;
  // Mirrors what Picker::parse returns: an empty object when the document is an object, since its
  // members are reported through the picked values, otherwise the document itself.
  Value top;
  // One entry per path, in the order of the paths, null where the path leads nowhere.
  std::vector<Value> picked;
};

Walked walk(std::string_view bytes, const std::vector<std::vector<std::string_view>>& paths) {
  Walked w;
  auto doc = parseDocument(bytes);
  if (!doc) {
    w.error = doc.error().message();
    return w;
  }
  w.ok = true;
  w.top = doc->is_object() ? Value::object() : *doc;
  for (const auto& path : paths) {
    // Points into doc, which outlives the loop; the value found is copied into picked, so the
    // result holds no pointer to the local document.
    const Value* at = &*doc;
    // Once a step finds nothing, the pointer stays null for the rest of the path. With "comment" a
    // string, "user" gives null and "login" is not looked up.
    for (auto name : path) at = at ? member(*at, name) : nullptr;
    w.picked.push_back(at ? *at : Value());
  }
  return w;
}

TEST(JsonPick, FindsWhatTheWholeDocumentWouldAndReportsTheSameErrors) {
  // These paths and the list below must stay identical and in the same order, because results are
  // compared by index.
  const Picker picker{{"action"}, {"comment", "user", "login"}, {"comment", "body"}, {"n"}};
  const std::vector<std::vector<std::string_view>> paths = {
      {"action"}, {"comment", "user", "login"}, {"comment", "body"}, {"n"}};
  // Worked cases: with "Action" and "ACTION" but no exact name, "ACTION" wins, as 'C' sorts before
  // 'c', giving "a". With "comment" given twice, the second replaces the first whole, so the body
  // is "new" and the login is null instead of "x". With three spellings of it, the exact one
  // supplies the login, and the body of the folded one must not leak in.
  const std::string cases[] = {
      R"({"action":"created","comment":{"body":"hi","user":{"login":"ann"}},"n":7})",
      // exact names win over folded ones, of folded ones the least, of equal ones the last
      R"({"ACTION":"a","action":"b","Action":"c"})",
      R"({"Action":"c","ACTION":"a"})",
      R"({"action":"a","action":"b"})",
      // a later member of a name on the way replaces all that an earlier one gave
      R"({"comment":{"body":"old","user":{"login":"x"}},"comment":{"body":"new"}})",
      R"({"Comment":{"body":"folded"},"comment":{"user":{"login":"exact"}},"COMMENT":{}})",
      R"({"comment":"not an object","n":null})",
      R"({"comment":{"user":[{"login":"in an array"}]},"other":{"action":"deep"}})",
      R"({"skipped":[1,-2.5e3,true,false,null,{"a":[{}]},"\u00e9\ud83d\ude00"],"n":-0})",
      R"({})",
      R"([1,2])",
      R"("top-level string")",
      // errors, in what is picked and in what is skipped
      R"({"action":"x",})",
      R"({"skipped":[1,]})",
      R"({"skipped":{"a" 1}})",
      R"({"comment":{"body":"cut)",
      R"({"skipped":"bad \q escape"})",
      R"({"skipped":tru})",
      R"({"n":01})",
      R"({"action":"x"} trailing)",
      "",
      "{\"skipped\":\"a\x01b\"}",
  };
  // Values are also picked into the same fields case after case, errors included: what an
  // earlier document left must not show through.
  std::vector<Value> reused(paths.size());
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    Walked want = walk(bytes, paths);
    // Sized beforehand with one slot per path; the picker fills slot i from path i.
    std::vector<Value> picked(paths.size());
    auto got = picker.parse(bytes, picked);
    ASSERT_EQ(bool(got), want.ok);
    auto again = picker.parse(bytes, reused);
    ASSERT_EQ(bool(again), want.ok);
    // After a failed parse the message must match, but the picked values are not compared.
    if (!got) {
      EXPECT_EQ(got.error().message(), want.error);
      continue;
    }
    EXPECT_EQ(*got, want.top);
    EXPECT_EQ(picked, want.picked);
    EXPECT_EQ(reused, want.picked);
  }
}

TEST(JsonPick, DepthIsBoundedInWhatIsSkippedAsInADocument) {
  const Picker picker{{"a", "b"}};
  // The deep runs sit first in a skipped member, then in a picked one, then in "a", which is on
  // the way to "b" but holds an array. In the last document 9998 arrays inside one object make
  // 9999 levels. The test asks that picker and parser agree, so it needs no knowledge of the exact
  // limit.
  for (const std::string& bytes :
       {R"({"x":)" + std::string(200000, '['), R"({"a":{"b":)" + std::string(200000, '{'),
        R"({"a":)" + std::string(9998, '[') + std::string(9998, ']') + "}"}) {
    std::vector<Value> picked(1);
    auto got = picker.parse(bytes, picked);
    auto want = parseDocument(bytes);
    ASSERT_EQ(bool(got), bool(want));
    if (!got) {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
}

TEST(JsonRead, TypedFields) {
  auto v = *parseDocument(
      R"({"num":7,"neg":-9223372036854775808,"max":9223372036854775807,)"
      R"("over":9223372036854775808,"frac":1.5,"whole":2.0,"str":"12","flag":true,)"
      R"("nul":null,"obj":{},"big32":3000000000,"labels":{"b":"2","a":"1","n":null},)"
      R"("badmap":{"a":1}})");

  int64_t i = 99;
  // "NUM" finds "num", so the typed readers match names without regard to case, as member does.
  ASSERT_TRUE(getInt64(v, "NUM", i));
  EXPECT_EQ(i, 7);
  ASSERT_TRUE(getInt64(v, "neg", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(getInt64(v, "max", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  // A marker value: null and absent fields both count as success and must leave it in place.
  i = 5;
  ASSERT_TRUE(getInt64(v, "nul", i));
  ASSERT_TRUE(getInt64(v, "absent", i));
  EXPECT_EQ(i, 5);

  struct Bad {
    const char* key;
    const char* want;
  };
  // The kind of a value counts, not what it could be converted to: 2.0 is refused although it is
  // whole, and "12" is not read as a number. 9223372036854775808 is one above the int64 maximum.
  // Messages quote the offending number but name only the kind for other values.
  const Bad bad[] = {
      {"over",
       R"(json: cannot unmarshal number 9223372036854775808 into field "over" of type int64)"},
      {"frac", R"(json: cannot unmarshal number 1.5 into field "frac" of type int64)"},
      {"whole", R"(json: cannot unmarshal number 2.0 into field "whole" of type int64)"},
      {"str", R"(json: cannot unmarshal string into field "str" of type int64)"},
      {"flag", R"(json: cannot unmarshal bool into field "flag" of type int64)"},
      {"obj", R"(json: cannot unmarshal object into field "obj" of type int64)"},
  };
  for (const auto& b : bad) {
    auto st = getInt64(v, b.key, i);
    ASSERT_FALSE(st) << b.key;
    EXPECT_EQ(st.error().message(), b.want);
    // Still the 5 set before the null read, so none of the refused values was written.
    EXPECT_EQ(i, 5);
  }

  int small = 1;
  ASSERT_TRUE(getInt(v, "num", small));
  EXPECT_EQ(small, 7);
  // 3000000000 fits int64 but not a 32-bit int, whose maximum is 2147483647, so it must fail
  // instead of wrapping.
  EXPECT_FALSE(getInt(v, "big32", small));
  EXPECT_EQ(small, 7);

  std::string s = "keep";
  ASSERT_TRUE(getString(v, "nul", s));
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(getString(v, "STR", s));
  EXPECT_EQ(s, "12");
  auto st = getString(v, "num", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(json: cannot unmarshal number 7 into field "num" of type string)");

  bool f = false;
  ASSERT_TRUE(getBool(v, "Flag", f));
  EXPECT_TRUE(f);
  EXPECT_FALSE(getBool(v, "str", f));

  std::map<std::string, std::string> m{{"old", "x"}};
  ASSERT_TRUE(getStringMap(v, "labels", m));
  // A successful read replaces the map instead of merging into it, so "old" is gone. A null label
  // is kept as an empty string, not dropped.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"n", ""}}));
  EXPECT_FALSE(getStringMap(v, "badmap", m));
  EXPECT_FALSE(getStringMap(v, "str", m));
  EXPECT_EQ(m.size(), 3u);  // a failed read leaves the map as it was

  EXPECT_TRUE(requireObject(v));
  auto notObj = requireObject(Value::array());
  ASSERT_FALSE(notObj);
  // With no field name to report, the message speaks of a value instead.
  EXPECT_EQ(notObj.error().message(), "json: cannot unmarshal array into value of type object");
}

}  // namespace
}  // namespace varno::json

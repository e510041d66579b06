// jq filters through the library opened at run time: the values they produce, raw strings apart
// from JSON, and jq's compile and run-time errors in its own words.
#include "base/jq.hpp"

#include <gtest/gtest.h>

namespace varno::jq {
namespace {

TEST(JqTest, ResultsInOrderStringsRawOthersAsCompactJSON) {
  auto f = Filter::compile(".items[] | .name, {n: .n}");
  ASSERT_TRUE(f) << f.error().message();
  std::vector<Output> out;
  ASSERT_TRUE(f->run(R"({"items":[{"name":"a\"<b","n":1},{"name":"","n":[true,null]}]})", out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0].isString);
  EXPECT_EQ(out[0].text, "a\"<b");
  EXPECT_FALSE(out[1].isString);
  EXPECT_EQ(out[1].text, R"({"n":1})");
  EXPECT_EQ(out[2].text, "");
  EXPECT_EQ(out[3].text, R"({"n":[true,null]})");

  // A filter runs again on another document; `halt` ends quietly, `empty` gives nothing.
  out.clear();
  auto halt = Filter::compile("1, halt, 2");
  ASSERT_TRUE(halt);
  ASSERT_TRUE(halt->run("null", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "1");
}

TEST(JqTest, CompileAndRunTimeErrors) {
  auto bad = Filter::compile(".a | ]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "syntax error, unexpected INVALID_CHARACTER (Unix shell quoting issues?) at "
            "<top-level>, line 1:\n.a | ]");
  auto unknown = Filter::compile("nosuchfunction(1)");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "nosuchfunction/1 is not defined at <top-level>, line 1:\nnosuchfunction(1)");
  EXPECT_FALSE(Filter::compile(std::string_view(".a\0.b", 5)));

  auto f = Filter::compile(".[] | .x");
  ASSERT_TRUE(f);
  std::vector<Output> out;
  auto st = f->run(R"([{"x":1},[2]])", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Cannot index array with string \"x\"");
  ASSERT_EQ(out.size(), 1u);  // what came before the error
  auto obj = Filter::compile("error({a: 1})");
  ASSERT_TRUE(obj);
  out.clear();
  EXPECT_EQ(obj->run("null", out).error().message(), R"(error (not a string): {"a":1})");
}

}  // namespace
}  // namespace varno::jq

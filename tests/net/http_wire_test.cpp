#include "net/http_wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varno::net::wire {
namespace {

TEST(SplitTarget, Table) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::string>> want;  // path, query; nullopt: refused
  };
  const std::vector<Case> cases = {
      {"/slots", {{"/slots", ""}}},
      {"/slot%2Ffree?x=1&y", {{"/slot/free", "x=1&y"}}},
      {"http://host:1/a/b?q=1", {{"/a/b", "q=1"}}},
      {"http://host", {{"/", ""}}},
      {"http://host?q", {{"/", "q"}}},
      {"*", {{"*", ""}}},
      {"/%41%42", {{"/AB", ""}}},
      {"", std::nullopt},
      {"slots", std::nullopt},
      {"/a b", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"ht tp://h/x", std::nullopt},
      {"://h/x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string path, query;
    bool ok = splitTarget(c.target, path, query);
    ASSERT_EQ(ok, c.want.has_value()) << c.target;
    if (ok) {
      EXPECT_EQ(path, c.want->first) << c.target;
      EXPECT_EQ(query, c.want->second) << c.target;
    }
  }
}

TEST(AnswerHead, FramingStaysOursAndValuesCannotAddFields) {
  ServerResponse out;
  out.text(404, "no");
  out.headers = {{"Retry-After", "1\r\nX-Evil: yes"},
                 {"Content-Length", "0"},
                 {"Bad Name", "x"},
                 {"Connection", "keep-alive"}};
  std::string head = answerHead(1, 404, out, true, true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n")) << head;
  EXPECT_NE(head.find("Retry-After: 1  X-Evil: yes\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length: 0"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n")) << head;
  EXPECT_EQ(answerHead(0, 799, ServerResponse{}, false, false).substr(0, 30),
            "HTTP/1.0 799 status code 799\r\n");
}

TEST(HasToken, CommaListsWithWhiteSpaceAndAnyCase) {
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(hasToken(" close\t", "close"));
  EXPECT_FALSE(hasToken("closed, xclose", "close"));
  EXPECT_FALSE(hasToken("", "close"));
}

}  // namespace
}  // namespace varno::net::wire

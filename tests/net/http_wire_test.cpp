/*
 * Checks the HTTP/1 text layer on plain strings, with no socket involved. On the request side, a
 * head is located, parsed and its target split, and a chunked body is then decoded from a buffer
 * the caller trims. On the answer side, a response object is turned into head text, and a reader
 * for answers takes raw bytes and reports a step. Readers keep their state between calls, so each
 * message needs a fresh one, and their results are compared only after a step other than a
 * refusal.
 */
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
    // Must stop the test on a mismatch: the lines below read the wanted pair, which is empty for
    // refused rows.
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
  // Each entry tries to break the head in its own way: a line break inside a value, a second
  // length, a name with a space, and a connection choice that contradicts the closing one asked
  // for below.
  out.headers = {{"Retry-After", "1\r\nX-Evil: yes"},
                 {"Content-Length", "0"},
                 {"Bad Name", "x"},
                 {"Connection", "keep-alive"}};
  std::string head = answerHead(1, 404, out, true, true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n")) << head;
  // CR and LF each turn into one space, hence the two spaces; the text survives, but as part of
  // the same value.
  EXPECT_NE(head.find("Retry-After: 1  X-Evil: yes\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length: 0"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n")) << head;
  // A status with no known phrase gets "status code N" instead. The 30 characters are exactly the
  // status line with its CRLF, so the rest of the head is not compared.
  EXPECT_EQ(answerHead(0, 799, ServerResponse{}, false, false).substr(0, 30),
            "HTTP/1.0 799 status code 799\r\n");
}

// The empty 200 that most requests get is copied whole; it must read as the builder writes it.
TEST(AnswerHead, EmptyOkOnAKeptConnection) {
  for (int attempt = 0; attempt < 3; ++attempt) {  // the date may turn between the two reads
    std::string date = httpDate();
    std::string head = answerHead(1, 200, ServerResponse{}, true, false);
    // If the date moved on, the head may carry either value, so this attempt proves nothing and
    // another is made.
    if (date != httpDate()) continue;
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + date + "\r\n\r\n");
    ServerResponse typed;
    typed.contentType = "application/json";
    EXPECT_EQ(answerHead(1, 200, typed, true, false),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: application/json\r\n"
              "Date: " +
                  date + "\r\n\r\n");
    // The first argument is the minor version and the last one adds the closing line, which comes
    // after the date.
    EXPECT_EQ(
        answerHead(1, 200, ServerResponse{}, true, true),
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + date + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answerHead(0, 200, ServerResponse{}, true, false),
              "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: " + date + "\r\n\r\n");
    return;
  }
  FAIL() << "the date kept changing";
}

// List elements are trimmed and then compared whole, so a word that merely contains the token does
// not match.
TEST(HasToken, CommaListsWithWhiteSpaceAndAnyCase) {
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(hasToken(" close\t", "close"));
  EXPECT_FALSE(hasToken("closed, xclose", "close"));
  EXPECT_FALSE(hasToken("", "close"));
}

// The server reads whatever the socket has: a head or a chunked body split anywhere reads as
// the same bytes arriving at once.
// Field values are checked several bytes at a time: a control byte or DEL is refused wherever
// it sits in a value, and tabs and bytes above ASCII are taken wherever they sit.
TEST(RequestReading, FieldValueBytesCheckedAtEveryOffset) {
  struct Byte {
    char c;
    bool taken;
  };
  const Byte bytes[] = {{'\t', true},    {'\x80', true},  {'\xff', true},
                        {'\x01', false}, {'\x1f', false}, {'\x7f', false}};
  // With the leading "v", the tested byte lands at offsets 1 to 18 of the value, and 1 to 10 bytes
  // follow it. That moves it through every position of an eight-byte block and into the leftover
  // bytes at the end.
  for (size_t before = 0; before < 18; ++before) {
    for (size_t after : {0, 1, 7, 8, 9}) {
      for (const auto& b : bytes) {
        // The "v" at both ends keeps a tab inside the value; at an edge it would count as optional
        // white space around the value.
        std::string value = "v" + std::string(before, 'a') + b.c + std::string(after, 'b') + "v";
        std::string head = "GET / HTTP/1.1\r\nX-Value: " + value + "\r\n\r\n";
        RequestHead h;
        EXPECT_EQ(parseHead(head, h), b.taken ? 0 : 400)
            << "byte " << int(static_cast<unsigned char>(b.c)) << " after " << before;
      }
    }
  }
}

TEST(RequestReading, BytesArrivingOneByOneReadAsAtOnce) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "3\r\nabc\r\n5;ext=1\r\ndefgh\r\nA\r\n0123456789\r\n0\r\nX-T: t\r\n\r\n";
  // Passed by reference to every scan of the growing head, so it has to outlive the loop and start
  // at zero.
  size_t checked = 0;
  HeadScan scan;
  // A length of zero means the head is still incomplete. Status must stay 0 for each prefix, since
  // a partial head is not an error.
  for (size_t n = 1; n <= head.size() && scan.length == 0; ++n) {
    scan = scanHead(std::string_view(head).substr(0, n), 1024, checked);
    ASSERT_EQ(scan.status, 0) << n;
  }
  // The length covers the blank line too, so the body would start right at this offset.
  EXPECT_EQ(scan.length, head.size());
  RequestHead h;
  ASSERT_EQ(parseHead(head, h), 0);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/echo");

  ChunkedReader reader;
  std::string got, pending;
  auto step = ChunkedReader::Step::kMore;
  // The chunks are 3, 5 and hex A (10) bytes, 18 in total; the chunk extension and the trailer
  // field add nothing to the result. The start of another request follows, to show that the reader
  // stops at the end of the trailer.
  for (char c : body + "GET / HTTP/1.1\r\n") {
    if (step != ChunkedReader::Step::kMore) break;
    pending += c;
    size_t used = 0;
    step = reader.read(pending, used, got, 1024);
    // Bytes the reader did not use stay in front of the next one, so a size line split across
    // calls is seen again with more of it present.
    pending.erase(0, used);
  }
  EXPECT_EQ(step, ChunkedReader::Step::kDone);
  EXPECT_EQ(got, "abcdefgh0123456789");
  EXPECT_EQ(pending, "");  // nothing of the next request is taken
}

TEST(ResponseReader, Table) {
  using Step = ResponseReader::Step;
  struct Case {
    std::string name;
    std::string bytes;
    Step want;
    int status = 0;
    std::string body;
    // Rows that leave this out expect a reusable connection.
    bool keepAlive = true;
    // True when only the peer closing can mark the end of the body; such an answer stays at kMore
    // with the body read so far.
    bool endsAtClose = false;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1", Step::kDone, 200,
       "abc"},
      {"chunked and closing",
       "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "4\r\nbusy\r\n0\r\n\r\n",
       Step::kDone, 503, "busy", false},
      {"no length: the body runs until the target closes", "HTTP/1.1 200 OK\r\n\r\nall of it",
       Step::kMore, 200, "all of it", false, true},
      {"no body after 204", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200", Step::kDone, 204, ""},
      {"HTTP/1.0 keeps alive only when asked",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", Step::kDone, 200,
       ""},
      {"no reason phrase", "HTTP/1.1 201\r\nContent-Length: 0\r\n\r\n", Step::kDone, 201, ""},
      {"bare line feed", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", Step::kBad},
      {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Step::kBad},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", Step::kBad},
      {"not an answer", "HTTP/1.1 OK\r\n\r\n", Step::kBad},
      {"other version", "HTTP/2.0 200 OK\r\n\r\n", Step::kBad},
  };
  for (const auto& c : cases) {
    // The limit of 64 makes the row announcing 65 bytes fail on its length field alone, before a
    // body byte arrives.
    ResponseReader reader(64);
    size_t used = 0;
    auto step = reader.read(c.bytes, used);
    ASSERT_EQ(step, c.want) << c.name;
    if (step == Step::kBad) continue;
    EXPECT_EQ(reader.status(), c.status) << c.name;
    EXPECT_EQ(reader.body(), c.body) << c.name;
    EXPECT_EQ(reader.keepAlive(), c.keepAlive) << c.name;
    EXPECT_EQ(reader.endsAtClose(), c.endsAtClose) << c.name;
  }
  ResponseReader redirect(64);
  size_t used = 0;
  ASSERT_EQ(
      redirect.read("HTTP/1.1 302 Found\r\nLocation: /else\r\nContent-Length: 0\r\n\r\n", used),
      Step::kDone);
  EXPECT_EQ(redirect.location(), "/else");
}

}  // namespace
}  // namespace varno::net::wire

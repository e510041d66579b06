/*
 * Checks the text side of HTTP/1.x with plain strings and no socket: request targets, heads and
 * chunked bodies going in, answer heads and dates going out, and answers read back from a target.
 * Most tests walk a table in which a row gives the bytes and the expected result, and the row's
 * text or name is printed on failure. For request heads a status of 0 means accepted, and any
 * other value is the HTTP status of the refusal. The readers keep state between calls and report
 * how many bytes they used, so the caller must drop those bytes and offer the rest again.
 */
#include "net/http_wire.hpp"

#include <gtest/gtest.h>

#include <ctime>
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
      // An escaped NUL ends no name and would end a C string early: refused, query included.
      {"/a%00b", std::nullopt},
      {"/%000", std::nullopt},
      {"/a?x=%00", std::nullopt},
      {"http://h?%00", std::nullopt},
      {"/a?x=%2500", {{"/a", "x=%2500"}}},
      {"/%01", {{"/\x01", ""}}},
  };
  for (const auto& c : cases) {
    std::string path, query;
    bool ok = splitTarget(c.target, path, query);
    // Once this holds, ok also means that the row has a wanted value, so reading through c.want
    // below is valid. For a refused target, path and query are not looked at.
    ASSERT_EQ(ok, c.want.has_value()) << c.target;
    if (ok) {
      EXPECT_EQ(path, c.want->first) << c.target;
      EXPECT_EQ(query, c.want->second) << c.target;
    }
  }
}

// The builder owns the framing fields. Whatever a handler puts into the headers, Content-Length
// comes from the body and Connection from the last argument. The expected length is 3 for the two
// letters of "no", so text() is expected to add one byte to them.
TEST(AnswerHead, FramingStaysOursAndValuesCannotAddFields) {
  ServerResponse out;
  out.text(404, "no");
  // One field for each way of breaking the head: a line end inside a value, a second length, a
  // name with a space in it, and a Connection that contradicts the close asked for below.
  out.headers = {{"Retry-After", "1\r\nX-Evil: yes"},
                 {"Content-Length", "0"},
                 {"Bad Name", "x"},
                 {"Connection", "keep-alive"}};
  std::string head = answerHead(1, 404, out, true, true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n")) << head;
  // The CR and the LF each become a space, hence the two spaces after the 1. The text stays part
  // of the Retry-After value and starts no line of its own.
  EXPECT_NE(head.find("Retry-After: 1  X-Evil: yes\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length: 0"), std::string::npos) << head;
  EXPECT_EQ(head.find("Bad Name"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n")) << head;
  // A status without a known reason phrase gets one made from its number. The 30 characters are
  // exactly the status line: 8 for the version, 1 space, 3 digits, 1 space, 15 for "status code
  // 799" and 2 for the line end.
  EXPECT_EQ(answerHead(0, 799, ServerResponse{}, false, false).substr(0, 30),
            "HTTP/1.0 799 status code 799\r\n");
}

// The empty 200 that most requests get is copied whole; it must read as the builder writes it.
TEST(AnswerHead, EmptyOkOnAKeptConnection) {
  for (int attempt = 0; attempt < 3; ++attempt) {  // the date may turn between the two reads
    std::string date = httpDate();
    std::string head = answerHead(1, 200, ServerResponse{}, true, false);
    // If the second turned while the head was built, the head may hold either date and a
    // comparison would prove nothing, so the round is run again.
    if (date != httpDate()) continue;
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + date + "\r\n\r\n");
    ServerResponse typed;
    typed.contentType = "application/json";
    // A content type has its place between the length and the date, so the whole head is compared
    // and not just the presence of the field.
    EXPECT_EQ(answerHead(1, 200, typed, true, false),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: application/json\r\n"
              "Date: " +
                  date + "\r\n\r\n");
    // Asking for a close adds one field after the date. This head and the two around it differ
    // from the plain one in a single argument each, which shows that the ready-made copy is not
    // handed out where it does not fit.
    EXPECT_EQ(
        answerHead(1, 200, ServerResponse{}, true, true),
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + date + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answerHead(0, 200, ServerResponse{}, true, false),
              "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: " + date + "\r\n\r\n");
    return;
  }
  FAIL() << "the date kept changing";
}

// The Date field's every part, against days whose fields have one digit, a leap day and the
// last second of a year; and the cached field is the one of the current second.
TEST(HttpDate, Format) {
  const std::pair<std::time_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {1719792000, "Mon, 01 Jul 2024 00:00:00 GMT"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatHttpDate(t), want) << t;
  std::time_t before = std::time(nullptr);
  std::string now = httpDate();
  std::time_t after = std::time(nullptr);
  // The clock may turn between the three reads, so the field may belong to the second read before
  // it or to the one read after it. Comparing with one of them alone would fail now and then.
  EXPECT_TRUE(now == formatHttpDate(before) || now == formatHttpDate(after)) << now;
}

// List items are compared whole, after spaces and tabs around them are dropped and without regard
// to case. "closed" and "xclose" both contain the wanted word and still do not count.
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
  // The leading "v" puts the tested byte at offsets 1 to 18 of the value, and the value's length
  // runs from 3 to 29. The byte therefore falls on either side of the 8 and 16 byte boundaries,
  // and into both full blocks and short tails.
  for (size_t before = 0; before < 18; ++before) {
    for (size_t after : {0, 1, 7, 8, 9}) {
      for (const auto& b : bytes) {
        // The "v" at each end keeps the tested byte inside the value. A tab at an edge would be
        // optional white space around the value, not part of it.
        std::string value = "v" + std::string(before, 'a') + b.c + std::string(after, 'b') + "v";
        std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Value: " + value + "\r\n\r\n";
        RequestHead h;
        EXPECT_EQ(parseHead(head, h), b.taken ? 0 : 400)
            << "byte " << int(static_cast<unsigned char>(b.c)) << " after " << before;
      }
    }
  }
}

// The head's rules of RFC 9112 beyond the syntax of its lines: one Host (HTTP/1.0 may send
// none) that reads as a host and a port, no empty Transfer-Encoding, a later HTTP/1.x read as
// 1.1; and what the head says of the site a browser sent it from.
TEST(RequestReading, HostFramingVersionAndSite) {
  // The defaults describe an accepted HTTP/1.1 request that is not cross-site, so a row names only
  // what differs. With a status other than 0 the fields after it are not compared.
  struct Case {
    std::string name;
    std::string fields;  // after the request line
    int status = 0;
    std::string host;
    bool crossSite = false;
    std::string version = "HTTP/1.1";
    int minor = 1;
  };
  const Case cases[] = {
      {"no Host", "", 400},
      {"HTTP/1.0 without Host", "", 0, "", false, "HTTP/1.0", 0},
      {"two Hosts", "Host: a\r\nHost: a\r\n", 400},
      {"two Hosts in HTTP/1.0", "Host: a\r\nhost: b\r\n", 400, "", false, "HTTP/1.0"},
      {"host and port", "Host: Disp.Example:8080\r\n", 0, "Disp.Example"},
      {"IPv6 literal", "Host: [::1]:18081\r\n", 0, "[::1]"},
      {"empty Host", "Host:\r\n", 0, ""},
      {"Host not a host", "Host: a b\r\n", 400},
      {"port not a number", "Host: a:b\r\n", 400},
      {"Host with a path", "Host: a/b\r\n", 400},
      {"unclosed IPv6 literal", "Host: [::1\r\n", 400},
      {"empty Transfer-Encoding", "Host: a\r\nTransfer-Encoding:\r\n", 400},
      {"empty Transfer-Encoding beside a length",
       "Host: a\r\nTransfer-Encoding: \r\nContent-Length: 3\r\n", 400},
      {"empty Transfer-Encoding before chunked",
       "Host: a\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", 400},
      {"HTTP/1.2 reads as 1.1", "Host: a\r\n", 0, "a", false, "HTTP/1.2", 1},
      {"HTTP/1.9 reads as 1.1", "Host: a\r\n", 0, "a", false, "HTTP/1.9", 1},
      {"HTTP/2.0", "Host: a\r\n", 505, "", false, "HTTP/2.0"},
      {"HTTP/0.9", "Host: a\r\n", 505, "", false, "HTTP/0.9"},
      {"Origin of the Host", "Host: a:8080\r\nOrigin: http://A:8080\r\n", 0, "a"},
      {"Origin before the Host", "Origin: http://a:8080\r\nHost: a:8080\r\n", 0, "a"},
      {"Origin at the default port", "Host: a:80\r\nOrigin: http://a\r\n", 0, "a"},
      {"Origin of https, the Host's port left out", "Host: a\r\nOrigin: https://a\r\n", 0, "a"},
      {"Origin of https at another port", "Host: a:80\r\nOrigin: https://a\r\n", 0, "a", true},
      {"Origin of another port", "Host: a:8080\r\nOrigin: http://a:3000\r\n", 0, "a", true},
      {"Origin of another host", "Host: 127.0.0.1:1\r\nOrigin: http://evil.example\r\n", 0,
       "127.0.0.1", true},
      {"opaque Origin", "Host: a\r\nOrigin: null\r\n", 0, "a", true},
      {"Origin of another scheme", "Host: a\r\nOrigin: file://a\r\n", 0, "a", true},
      {"Origin with a path", "Host: a\r\nOrigin: http://a/x\r\n", 0, "a", true},
      {"two Origins", "Host: a\r\nOrigin: http://a\r\nOrigin: http://a\r\n", 0, "a", true},
      {"Sec-Fetch-Site cross-site", "Host: a\r\nSec-Fetch-Site: cross-site\r\n", 0, "a", true},
      {"Sec-Fetch-Site same-site", "Host: a\r\nsec-fetch-site: Same-Site\r\n", 0, "a", true},
      {"Sec-Fetch-Site same-origin", "Host: a\r\nSec-Fetch-Site: same-origin\r\n", 0, "a"},
      {"Sec-Fetch-Site none", "Host: a\r\nSec-Fetch-Site: none\r\n", 0, "a"},
  };
  // parseHead has to clear what the last head left behind. The "same-site" row sets crossSite, and
  // the "same-origin" row right after it expects false from the same object.
  RequestHead h;  // used again, as the server does
  for (const auto& c : cases) {
    // The fields bring their own line ends, so the last CRLF is the blank line that ends the head.
    // With no fields it directly follows the request line.
    std::string head = "POST /x " + c.version + "\r\n" + c.fields + "\r\n";
    ASSERT_EQ(parseHead(head, h), c.status) << c.name;
    if (c.status != 0) continue;
    EXPECT_EQ(h.host, c.host) << c.name;
    EXPECT_EQ(h.crossSite, c.crossSite) << c.name;
    EXPECT_EQ(h.minor, c.minor) << c.name;
  }
  // The scan of the request line takes a later minor version too.
  size_t checked = 0;
  EXPECT_EQ(scanHead("GET / HTTP/1.2\r\nHost: a\r\n\r\n", 1024, checked).status, 0);
}

// Names match whole and without regard to case: "disp.example.evil" only begins with a listed
// name, and "localhost." has a dot too many. Address literals pass without being listed, but only
// in full form, which is four parts for IPv4 and brackets for IPv6. "127.1" and "::1" are
// therefore refused, and so is a literal with a zone.
TEST(HostAllowed, IPLiteralsAndTheNamesGiven) {
  const std::vector<std::string> names = {"localhost", "disp.example"};
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"disp.example", true},
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"[::1]", true},
      {"[fe80::1%25eth0]", false},
      {"attacker.example", false},
      {"disp.example.evil", false},
      {"localhost.", false},
      {"", false},
      {"127.1", false},
      {"::1", false},
      {"[::1", false},
      {"1.2.3.4.5", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(hostAllowed(host, names), allowed) << host;
}

// A chunk size with more digits than any body this server takes is refused as it is read, before
// it could pass 64 bits and come round to a small size.
TEST(RequestReading, OverlongChunkSizesAreRefused) {
  // The digits are counted, not the value: 1 written with 15 digits is read and with 16 it is
  // refused, leading zeros included. Fifteen digits reach at most 2^60 - 1, which fits 64 bits and
  // is then measured against the limit. That is why the row of f's ends as kOverLimit and not as
  // kBad.
  const std::pair<std::string, ChunkedReader::Step> cases[] = {
      {"10000000000000001\r\nX\r\n0\r\n\r\n", ChunkedReader::Step::kBad},  // 2^64 + 1
      {"10000000000000000\r\n0\r\n\r\n", ChunkedReader::Step::kBad},       // 2^64
      {"0000000000000001\r\nX\r\n0\r\n\r\n", ChunkedReader::Step::kBad},
      {"000000000000001\r\nX\r\n0\r\n\r\n", ChunkedReader::Step::kDone},
      {"fffffffffffffff\r\n", ChunkedReader::Step::kOverLimit},
  };
  for (const auto& [body, want] : cases) {
    ChunkedReader reader;
    std::string got;
    size_t used = 0;
    // The limit is 2^40 bytes. The shift starts from a size_t because a 32-bit int would overflow.
    EXPECT_EQ(reader.read(body, used, got, size_t{1} << 40), want) << body;
  }
}

TEST(RequestReading, BytesArrivingOneByOneReadAsAtOnce) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sizes are hexadecimal, so "A" announces ten bytes, and the three chunks give 3 + 5 + 10 = 18.
  // The extension after the semicolon and the trailer field must be read past without reaching the
  // body.
  const std::string body = "3\r\nabc\r\n5;ext=1\r\ndefgh\r\nA\r\n0123456789\r\n0\r\nX-T: t\r\n\r\n";
  size_t checked = 0;
  HeadScan scan;
  for (size_t n = 1; n <= head.size() && scan.length == 0; ++n) {
    // The same checked goes back in with each longer prefix, as between two reads of a socket. A
    // length of 0 means that the head is not complete yet.
    scan = scanHead(std::string_view(head).substr(0, n), 1024, checked);
    ASSERT_EQ(scan.status, 0) << n;
  }
  // The loop stops at the first length that is not 0, so this also shows that no shorter prefix
  // was taken for a whole head.
  EXPECT_EQ(scan.length, head.size());
  RequestHead h;
  ASSERT_EQ(parseHead(head, h), 0);
  EXPECT_TRUE(h.chunked);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/echo");

  ChunkedReader reader;
  std::string got, pending;
  auto step = ChunkedReader::Step::kMore;
  for (char c : body + "GET / HTTP/1.1\r\n") {
    // The check comes before the next byte is added. When the body ends on its last byte, the "G"
    // of the following request never enters pending.
    if (step != ChunkedReader::Step::kMore) break;
    pending += c;
    size_t used = 0;
    step = reader.read(pending, used, got, 1024);
    // The reader may leave bytes unused while it waits for more, such as half a size line. Only
    // the used ones are dropped, and the rest is offered again with the next byte.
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
    // kMore is a correct final result for an answer without a length: only the close of the
    // connection ends it, which endsAtClose reports, and such a connection cannot be kept alive.
    Step want;
    int status = 0;
    std::string body;
    bool keepAlive = true;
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
      {"a later minor version reads as 1.1", "HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\nx",
       Step::kDone, 200, "x"},
      {"empty Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n", Step::kBad},
  };
  for (const auto& c : cases) {
    // The limit of 64 bytes is what refuses the row that announces 65. That row holds no body
    // byte, so the refusal rests on the announced length alone.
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
  // A redirect is read like every other answer, and its Location is only handed to the caller. The
  // reader does not go there itself.
  ResponseReader redirect(64);
  size_t used = 0;
  ASSERT_EQ(
      redirect.read("HTTP/1.1 302 Found\r\nLocation: /else\r\nContent-Length: 0\r\n\r\n", used),
      Step::kDone);
  EXPECT_EQ(redirect.location(), "/else");
}

}  // namespace
}  // namespace varno::net::wire

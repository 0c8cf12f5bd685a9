/*
 * Runs the request parser over in-memory text, with no socket or session. Two tables pair a raw
 * header with the status its refusal earns, and the parse helpers turn the parser's error code
 * into that number through RefusalStatus. The last test keeps one parser across both stages, the
 * header first and then part of the body into a buffer the test owns.
 */
#include "http/server/http1_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>

namespace http {
namespace {

// Feeds a whole request header to a parser: the status its refusal gets (0
// when it is accepted) and the parser.
int parse(const std::string& text, RequestParser& p) {
  boost::system::error_code ec;
  // Without eager mode a put stops at the end of the header, so body bytes are left for a later
  // put once a buffer has been lent.
  p.eager(false);
  p.put(boost::asio::buffer(text), ec);
  // A put without an error may still have stopped short of the blank line; that must not count as
  // accepted.
  if (!ec && !p.is_header_done()) ec = boost::beast::http::error::need_more;
  // An error that has no refusal status becomes -1, since a plain 0 would read as accepted.
  if (ec) return RefusalStatus(ec) == 0 ? -1 : RefusalStatus(ec);
  return 0;
}

// A new parser for each text, so no state carries from one case to the next.
int parse(const std::string& text) {
  RequestParser p;
  return parse(text, p);
}

// n distinct fields without the closing blank line, which the caller adds.
std::string fields(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(RequestParser, LimitsOfTheHeader) {
  // Leaves the header open for more fields; its Host counts as one, so 99 more make 100.
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Sizes sit on either side of a limit: "X-Big" is 5 bytes, so a value of 16384 - 5 makes exactly
  // 16 KiB, colon and space not counted. The slash counts in the target: 1 + 8191 = 8192.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"plain", get + "\r\n", 0},
      // One field: name and value up to 16 KiB; Beast's own store would
      // throw at 65,536 bytes, ours refuses long before.
      {"field at the limit", get + "X-Big: " + std::string(16384 - 5, 'a') + "\r\n\r\n", 0},
      {"field past the limit", get + "X-Big: " + std::string(16384 - 4, 'a') + "\r\n\r\n", 431},
      {"field of 65535", get + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431},
      {"field of 65536", get + "X-Big: " + std::string(65536, 'a') + "\r\n\r\n", 431},
      {"long name", get + std::string(20000, 'n') + ": v\r\n\r\n", 431},
      // The whole block: 64 KiB.
      {"block past 64 KiB", get + [] {
         std::string out;
         // Each field stays below 16 KiB, so only the total can refuse: 5 lines of 15,007 bytes
         // are 75,035, past 65,536.
         for (int i = 0; i < 5; i++) out += "X-" + std::to_string(i) + ": " + std::string(15000, 'b') + "\r\n";
         return out;
       }() + "\r\n", 431},
      // Number of fields: 100 with Host.
      {"100 fields", get + fields(99) + "\r\n", 0},
      {"101 fields", get + fields(100) + "\r\n", 431},
      {"100,000 tiny fields", get + fields(100000) + "\r\n", 431},
      // The request target: 8 KiB.
      {"target at the limit", "GET /" + std::string(8191, 't') + " HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"target past the limit", "GET /" + std::string(8192, 't') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"field without colon", get + "Bad Header Line\r\n\r\n", 400},
      {"HTTP/2.0 in text", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.request), c.status) << c.name;
  }
}

TEST(RequestParser, HostAndFraming) {
  // A transfer coding passes only when it is chunked alone, whatever its case or surrounding
  // blanks. Chunked beside a length is refused in either order, because the two disagree on where
  // the body ends.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 needs none", "GET / HTTP/1.0\r\n\r\n", 0},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"Chunked any case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  CHUNKED \r\n\r\n", 0},
      // Every other coding would leave its body to be read as a request.
      {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"chunked, gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunkedx", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunkedx\r\n\r\n", 501},
      {"two fields", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.request), c.status) << c.name;
  }
}

TEST(RequestParser, KeepsTheRequestAndLendsTheBody) {
  RequestParser p;
  std::string text = "PUT /x?a=1 HTTP/1.1\r\nHost: h\r\nX-One: 1\r\nContent-Length: 10\r\n\r\n0123456789";
  // Holds back the 10 body bytes; the same parser takes them below.
  ASSERT_EQ(parse(text.substr(0, text.size() - 10), p), 0);
  EXPECT_EQ(p.method, "PUT");
  EXPECT_EQ(p.target, "/x?a=1");
  EXPECT_EQ(p.version, 11);
  // Fields keep their order of arrival, and the size must hold before index 1 is read.
  ASSERT_EQ(p.headers.size(), 3u);
  EXPECT_EQ(p.headers[1], (std::pair<std::string, std::string>{"X-One", "1"}));

  // The body goes into the lent buffer, never further than it reaches.
  char buf[4];
  boost::system::error_code ec;
  // Lent before the put, which needs somewhere to store the body.
  p.LendBody(buf, sizeof buf);
  size_t used = p.put(boost::asio::buffer(text.data() + text.size() - 10, 10), ec);
  // Signals a full buffer, not a broken request: 4 of the 10 bytes offered were taken, and the
  // other 6 remain with the caller.
  EXPECT_EQ(ec, boost::beast::http::error::need_buffer);
  EXPECT_EQ(used, 4u);
  // Counts the room left in the lent buffer, not the 6 body bytes still to come.
  EXPECT_EQ(p.BodyLeft(), 0u);
  EXPECT_EQ(std::string(buf, 4), "0123");
}

}  // namespace
}  // namespace http

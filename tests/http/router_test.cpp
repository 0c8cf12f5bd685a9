/*
 * Checks the server's HTTP pieces in memory, with no socket: the body limit, path cleaning, header
 * lookup and validation, content types, routing and the head of a response. FakeRequest supplies a
 * body of a given length and RecordingWriter keeps what a handler sends, so a test can drive the
 * real code between the two. Coroutines are spawned detached on a local io_context, and their
 * results are read only after run() returns, when the work is done. Most tests walk a table of
 * cases, and a new rule usually means a new row.
 */
#include "http/server/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "http/server/files.h"
#include "http/server/server.h"

namespace asio = boost::asio;

namespace http {
namespace {

// A request whose body is bodySize bytes, handed out as asked.
class FakeRequest : public ServerRequest {
 public:
  // Target and Path get the same text, so a request made here never carries a query apart from its
  // path.
  FakeRequest(std::string method, std::string path, int64_t bodySize = 0) : bodySize_(bodySize) {
    Method = std::move(method);
    Target = Path = std::move(path);
    Proto = "HTTP/1.1";
  }
  // Knows nothing of the limit: the tests call ReadBody, and this override only supplies the raw
  // counts. The buffer is left unwritten because only sizes are compared. Once bodySize_ bytes are
  // sent the minimum is 0, which means the end of the body.
  asio::awaitable<base::Result<size_t>> readBody(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), bodySize_ - sent_));
    sent_ += static_cast<int64_t>(n);
    co_return n;
  }
  base::Error SetReadDeadline(base::Clock::time_point) override { return {}; }

 private:
  int64_t bodySize_;
  int64_t sent_ = 0;
};

TEST(RequestBodyLimit, StopsAtTheLimit) {
  struct Case {
    int64_t body, limit;
    size_t buf;
    std::vector<size_t> counts;
    bool tooLarge;
  };
  // A body exactly as long as its limit ends cleanly. One byte more gives the same four reads,
  // 1000 bytes in all, and then the error instead of the end. With a 4096-byte buffer the first
  // read is cut to 1000. A limit of 0 still accepts an empty body.
  const Case cases[] = {
      {1000, 1000, 300, {300, 300, 300, 100}, false},
      {1001, 1000, 300, {300, 300, 300, 100}, true},
      {2000, 1000, 4096, {1000}, true},
      {0, 0, 10, {}, false},
      {5, 0, 10, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.body << " " << c.limit);
    FakeRequest req("PUT", "/", c.body);
    req.LimitBody(c.limit);
    std::vector<size_t> counts;
    base::Error end;
    asio::io_context ctx;
    // The lambda is passed uncalled so that co_spawn keeps the closure alive while the coroutine
    // runs. It captures locals by reference, which holds because run() finishes within the same
    // loop pass.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          std::vector<char> buf(c.buf);
          for (;;) {
            auto n = co_await req.ReadBody(buf);
            if (!n) {
              end = n.error();
              break;
            }
            // A count of 0 is the clean end, so it is not recorded and `end` stays empty.
            if (*n == 0) break;
            counts.push_back(*n);
          }
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(end == ErrBodyTooLarge, c.tooLarge);
    EXPECT_EQ(end ? end.Message() : "", c.tooLarge ? "http: request body too large" : "");
  }
}

TEST(CleanURLPath, GoPathRules) {
  // A trailing slash survives cleaning, but a final dot segment leaves none: "/a//b/" gives
  // "/a/b/" while "/a/." gives "/a". Going above the root stays at "/", and "..a" is an ordinary
  // name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},         {"a", "/a"},         {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../..", "/"},    {"/a//b/", "/a/b/"}, {"/a/..", "/"},
      {"/a/b/..", "/a"},  {"/a/.", "/a"},     {"/dir/", "/dir/"},  {"/..a/b", "/..a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanURLPath(in), out) << in;
}

TEST(ServerRequest, HeaderValuesIgnoreCase) {
  FakeRequest req("GET", "/");
  req.Headers = {{"X-Tarvik-Guid", "a"}, {"Host", "h"}, {"x-tarvik-guid", "b"}};
  EXPECT_EQ(req.HeaderValues("x-TARVIK-guid"), (std::vector<std::string>{"a", "b"}));
  // A mere prefix of a field's name must not match.
  EXPECT_TRUE(req.HeaderValues("x-tarvik").empty());
}

// A CR or LF in a value would start a new header line, so both are refused, as are NUL and DEL,
// while a tab passes. The NUL case gives its length explicitly, since a plain literal would end at
// the NUL.
TEST(ValidHeaderField, TokensAndValuesWithoutControls) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"Content-Type", "text/plain; charset=utf-8", true},
      {"X-A", "tab\there", true},
      {"X-A", "caf\xc3\xa9", true},  // obs-text passes
      {"X-A", "a\r\nX-Injected: 1", false},
      {"X-A", "a\nb", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X-A", "a\x01", false},
      {"X-A", "a\x7f", false},
      {"", "v", false},
      {"X A", "v", false},
      {"X:A", "v", false},
      {"X\r\nA", "v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidHeaderField(c.name, c.value), c.ok) << c.name << ": " << c.value;
}

// The lookup needs the leading dot and ignores case. An unknown extension gives an empty string,
// not a generic type.
TEST(ContentTypeByExtension, CommonWebTypes) {
  struct Case {
    std::string ext, type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},          {".png", "image/png"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".zip", "application/zip"},
      {".bin", "application/octet-stream"},   {".PNG", "image/png"},
      {".txt", "text/plain; charset=utf-8"},  {".xyz", ""},
      {"", ""},                               {"html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByExtension(c.ext), c.type) << c.ext;
}

// What a handler sent: status, fields and body.
class RecordingWriter : public ResponseWriter {
 public:
  // Fields set after the head has gone out are dropped, so a test sees only what could have
  // reached the client.
  void SetHeader(std::string_view name, std::string_view value) override {
    if (status == 0) fields.emplace_back(name, value);
  }
  asio::awaitable<base::Error> WriteHeader(int s) override {
    if (status == 0) status = s;
    co_return base::Error();
  }
  // Writing without WriteHeader implies status 200, which is how the handlers in the Mux test get
  // theirs.
  asio::awaitable<base::Result<size_t>> Write(std::span<const char> data) override {
    if (status == 0) status = 200;
    body.append(data.data(), data.size());
    co_return data.size();
  }
  base::Error SetWriteDeadline(base::Clock::time_point) override { return {}; }
  bool HeaderSent() const override { return status != 0; }

  // Compares names exactly, case included, and returns the first match. A missing field reads as
  // "", which the Mux table uses for "no redirect".
  std::string Field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return "";
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// Clean paths go to their routes; others are redirected to their clean
// form (or to the subtree's slash), and what no route takes gets 404.
TEST(Mux, RoutesRedirectsAndNotFound) {
  Mux mux;
  // The name is captured by value because the handler outlives this call. The handler's coroutine
  // reads it from the closure, which must therefore live until the coroutine ends.
  auto named = [](std::string name) {
    return [name](ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.Write(name); };
  };
  mux.Handle("/ip", named("ip"));
  mux.Handle("/dir/", named("dir"));
  mux.Handle("/dir/sub/", named("sub"));
  struct Case {
    std::string method, path;
    int status;
    std::string body;      // of a route's handler
    std::string location;  // of a redirect
  };
  // The longest matching subtree wins: "/dir/sub/x" fits "/dir/" too but goes to "sub". A route
  // without a trailing slash matches exactly, so "/ip/" is not found, and an empty path gets 404
  // rather than a redirect.
  const Case cases[] = {
      {"GET", "/ip", 200, "ip", ""},
      {"GET", "/dir/", 200, "dir", ""},
      {"GET", "/dir/a/b", 200, "dir", ""},
      {"GET", "/dir/sub/x", 200, "sub", ""},
      {"GET", "/dir/.hidden", 200, "dir", ""},
      {"GET", "/dir", 301, "", "/dir/"},
      {"HEAD", "/dir/sub", 301, "", "/dir/sub/"},
      {"GET", "/dir//a", 301, "", "/dir/a"},
      {"GET", "/dir/./a", 301, "", "/dir/a"},
      {"GET", "/dir/../ip", 301, "", "/ip"},
      {"GET", "/ip/", 404, "", ""},
      {"GET", "/nope", 404, "", ""},
      {"GET", "", 404, "", ""},
      {"CONNECT", "/ip", 200, "ip", ""},
  };
  for (const auto& c : cases) {
    // A context whose run() has returned is stopped and would need restart(), so each case gets
    // its own.
    asio::io_context io;
    FakeRequest req(c.method, c.path);
    RecordingWriter w;
    asio::co_spawn(io, mux.Serve(req, w), asio::detached);
    io.run();
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.Field("Location"), c.location) << c.path;
    if (c.status == 200) EXPECT_EQ(w.body, c.body) << c.path;
  }
}

// The head of a multiplexed response: lower-case names, hop-by-hop and
// invalid fields dropped, a value set again replacing the first (longer or
// shorter), a Date and a default Content-Type added unless set.
TEST(ResponseFields, HeadOfTheFieldsSet) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields set;
    int status;
    bool withBody;
    Fields head;  // without the Date, checked apart
    // True where Head must generate the Date, false where the case sets one, which then appears in
    // `head`.
    bool date;    // a Date of its own
  };
  const std::string longValue(300, 'v');
  // A replaced field keeps its first position: x-a stays ahead of x-b although both are set again.
  // An empty value replaces too and does not remove the field. The default Content-Type comes
  // last, and only when there is a body.
  const Case cases[] = {
      {{}, 200, true, {{":status", "200"}, {"content-type", "text/plain; charset=utf-8"}}, true},
      {{}, 204, false, {{":status", "204"}}, true},
      {{{"Content-Type", "application/json"}, {"X-Request-GUID", "abc"}},
       200,
       true,
       {{":status", "200"}, {"content-type", "application/json"}, {"x-request-guid", "abc"}},
       true},
      {{{"Connection", "close"}, {"Transfer-Encoding", "chunked"}, {"Keep-Alive", "5"}, {"Upgrade", "h2c"},
        {"Bad Name", "x"}, {"X-A", "line\r\nbreak"}, {"X-B", "1"}},
       404,
       false,
       {{":status", "404"}, {"x-b", "1"}},
       true},
      {{{"X-A", "first"}, {"X-B", "b"}, {"x-a", longValue}, {"X-B", ""}},
       200,
       false,
       {{":status", "200"}, {"x-a", longValue}, {"x-b", ""}},
       true},
      {{{"X-A", longValue}, {"X-A", "short"}, {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       500,
       true,
       {{":status", "500"},
        {"x-a", "short"},
        {"date", "Mon, 02 Jan 2006 15:04:05 GMT"},
        {"content-type", "text/plain; charset=utf-8"}},
       false},
  };
  for (const auto& c : cases) {
    ResponseFields f;
    for (const auto& [k, v] : c.set) f.Set(k, v);
    Fields head;
    int dates = 0;
    for (const auto& h : f.Head(c.status, c.withBody)) {
      // A generated Date changes from run to run, so it is taken out here and counted, leaving the
      // rest to be compared in exact order.
      if (c.date && h.name == "date") {
        dates++;
        EXPECT_EQ(h.value, HTTPDate());
        continue;
      }
      head.emplace_back(h.name, h.value);
    }
    EXPECT_EQ(head, c.head) << c.status;
    EXPECT_EQ(dates, c.date ? 1 : 0) << c.status;
  }
}

}  // namespace
}  // namespace http

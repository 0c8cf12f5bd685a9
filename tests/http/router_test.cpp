#include "http/server/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "http/server/files.h"

namespace asio = boost::asio;

namespace http {
namespace {

// A request whose body is bodySize bytes, handed out as asked.
class FakeRequest : public ServerRequest {
 public:
  FakeRequest(std::string method, std::string path, int64_t bodySize = 0) : bodySize_(bodySize) {
    Method = std::move(method);
    Target = Path = std::move(path);
    Proto = "HTTP/1.1";
  }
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
  EXPECT_TRUE(req.HeaderValues("x-tarvik").empty());
}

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

}  // namespace
}  // namespace http

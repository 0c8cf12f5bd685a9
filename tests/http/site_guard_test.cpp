// Which requests a surface that acts on this machine (API, web interface)
// answers: its own Host names only (a rebound name of another site is
// refused), and nothing a browser marks as sent by another site.
#include <gtest/gtest.h>

#include "http/server/site_guard.h"

namespace {

namespace asio = boost::asio;

class FakeRequest : public http::ServerRequest {
 public:
  asio::awaitable<base::Result<size_t>> readBody(std::span<char>) override { co_return size_t{0}; }
  base::Error SetReadDeadline(base::Clock::time_point) override { return base::Error(); }
};

struct Case {
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ok;
  bool tls = false;
  bool navigations = false;  // as the web interface's pages are checked
};

TEST(SiteGuard, HostAndSiteOfEveryRequest) {
  // Listening on "box.lan", with "speed.example" allowed by the user.
  http::SiteGuard guard("box.lan", {"speed.example"});
  const Case cases[] = {
      // Hosts: loopback names, IP addresses, the listen name and allowed
      // names, whatever the case and port.
      {"127.0.0.1:8080", {}, true},
      {"localhost:8080", {}, true},
      {"LocalHost", {}, true},
      {"localhost.:8080", {}, true},
      {"app.localhost:8080", {}, true},
      {"[::1]:8080", {}, true},
      {"192.0.2.7:8080", {}, true},  // a remote user naming the address
      {"box.lan:8080", {}, true},
      {"Speed.Example:8080", {}, true},
      // A name of another site that resolves here (DNS rebinding).
      {"attacker.example:8080", {}, false},
      {"localhost.attacker.example:8080", {}, false},
      {"", {}, false},
      {"[::1:8080", {}, false},
      {"a:b:c", {}, false},
      // Origins: only our own, scheme included.
      {"127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080"}}, true},
      {"localhost:8443", {{"Origin", "https://LocalHost:8443"}}, true, true},
      {"localhost:80", {{"Origin", "http://localhost"}}, true},  // the default port left out
      {"[::1]:8080", {{"Origin", "http://[::1]:8080"}}, true},
      {"localhost:8443", {{"Origin", "http://localhost:8443"}}, false, true},  // another scheme
      {"localhost:8080", {{"Origin", "https://localhost:8080"}}, false},
      {"127.0.0.1:8080", {{"Origin", "http://127.0.0.1:9090"}}, false},  // another port
      {"127.0.0.1:8080", {{"Origin", "http://evil.example"}}, false},
      {"127.0.0.1:8080", {{"Origin", "http://127.0.0.1"}}, false},
      {"127.0.0.1:8080", {{"Origin", "null"}}, false},  // sandboxed frames, file pages
      {"127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, false},
      // What a browser says of the request's site.
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "none"}}, true},  // typed in the address bar
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, false},
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "same-site"}}, false},
      // A link from another site: an API refuses it, a page may be read.
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, false},
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, true, false, true},
      {"127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "websocket"}}, false, false, true},
      {"attacker.example", {{"Sec-Fetch-Mode", "navigate"}}, false, false, true},
  };
  for (const auto& c : cases) {
    FakeRequest req;
    req.Method = "GET";
    if (!c.host.empty()) req.Headers.emplace_back("Host", c.host);
    for (const auto& h : c.headers) req.Headers.push_back(h);
    req.TLSVersion = c.tls ? 0x0304 : 0;
    auto err = guard.Check(req, c.navigations);
    std::string what = c.host + (c.headers.empty() ? "" : " " + c.headers.front().first + ": " + c.headers.front().second);
    EXPECT_EQ(!err, c.ok) << what << (err ? " refused: " + err.Message() : " let through");
  }
}

TEST(SiteGuard, TwoHostHeadersAreRefused) {
  http::SiteGuard guard("localhost", {});
  FakeRequest req;
  req.Method = "GET";
  req.Headers = {{"Host", "localhost"}, {"Host", "attacker.example"}};
  EXPECT_TRUE(guard.Check(req));
}

TEST(SiteGuard, HostListOption) {
  EXPECT_EQ(http::SplitHostList(" a.example, ,B.example,"), (std::vector<std::string>{"a.example", "B.example"}));
  EXPECT_TRUE(http::SplitHostList("").empty());
}

}  // namespace

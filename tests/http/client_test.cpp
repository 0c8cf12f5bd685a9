/*
 * Drives the HTTP/1.1 client, the proxy choice and the TCP dialer, mostly against a scripted
 * server on loopback. The server runs one accept thread and one thread per connection; each reads
 * a request head, records it and passes the raw socket to the test's handler, whose return value
 * keeps or ends the connection. The fixture runs requests one after another through a transport
 * built for that call, so connection reuse can be seen only within one call. The server must
 * outlive the fetch, and its destructor has to wake and join its threads in a fixed order.
 */
#include "http/client/http1_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/url/parse.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "http/client/dialer.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using http::HTTPClient;
using http::HTTPRequest;
using http::HTTPTransport;

// A server on loopback that answers each request with whatever the test's
// handler writes on the raw socket. The handler gets the request head; a
// handler that wants the body reads it with ReadBody. It returns false to
// close the connection.
class RawServer {
 public:
  using Handler = std::function<bool(const std::string& head, tcp::socket& s)>;

  // Port 0 lets the system pick a free port, which is read back for URL(). The acceptor already
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  // The thread starts in the body, when all members exist, including those declared after thread_.
  explicit RawServer(Handler h) : handler_(std::move(h)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set before the wake-up connection, so serve() leaves its loop.
  // Once the accept thread is joined, conns_ and connThreads_ can no longer grow, and shutting the
  // sockets down ends reads that would block the last joins.
  ~RawServer() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    // Connections still open end now.
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) c->shutdown(tcp::socket::shutdown_both, ec);
    }
    // Joined without mu_, because each connection thread takes that mutex on its way out and would
    // otherwise wait for it forever.
    for (auto& t : connThreads_) t.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Connections() const { return connections_; }
  // n bytes of the body of the request being handled.
  static std::string ReadBody(tcp::socket& s, size_t n) {
    // Works only on the connection's own thread, that is, inside a handler: the buffer is
    // thread-local and may already hold body bytes that arrived with the head. If the peer closes
    // early, the result is shorter than n.
    std::string& rest = pending();
    while (rest.size() < n) {
      char tmp[4096];
      boost::system::error_code ec;
      size_t got = s.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      rest.append(tmp, got);
    }
    std::string body = rest.substr(0, n);
    // Bytes after the body stay buffered, since they belong to the next request head.
    rest.erase(0, body.size());
    return body;
  }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  // What the connection's thread read past the current request head.
  static std::string& pending() {
    // With one thread per connection, thread-local storage amounts to one buffer per connection,
    // shared by conn() and ReadBody() without a lock.
    thread_local std::string rest;
    return rest;
  }
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // Checked again after the accept, so the destructor's wake-up connection is neither counted
      // nor given a thread.
      if (ec || stop_) return;
      connections_++;
      // Shared by the connection's thread and conns_, so the destructor can still reach the socket
      // to shut it down.
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      {
        std::lock_guard l(mu_);
        conns_.push_back(sock);
      }
      connThreads_.emplace_back([this, sock] {
        conn(*sock);
        // Taken only after conn() returns; it keeps this shutdown from running at the same time as
        // the destructor's on the same socket.
        std::lock_guard l(mu_);
        boost::system::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }
  void conn(tcp::socket& s) {
    std::string& buf = pending();
    for (;;) {
      size_t end;
      // The search comes before the read: a whole head may already be buffered, and then a read
      // could block for nothing.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        boost::system::error_code ec;
        size_t n = s.read_some(asio::buffer(tmp), ec);
        if (ec) return;
        buf.append(tmp, n);
      }
      // The 4 keeps the blank line in the head, so even the last header ends in CRLF and tests can
      // search for "Name: value\r\n".
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      {
        std::lock_guard l(mu_);
        heads_.push_back(head);
      }
      if (!handler_(head, s)) return;
    }
  }

  Handler handler_;
  // Declared before the acceptor and the stored sockets, so it is destroyed after them.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Guards heads_ and conns_, and the shutdown of the sockets. connThreads_ needs no lock: the
  // accept thread alone fills it, and the destructor reads it after joining that thread.
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::vector<std::thread> connThreads_;
};

// Errors are dropped, as the client may have hung up already; the tests judge by what the client
// reports.
void writeAll(tcp::socket& s, std::string_view text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text.data(), text.size()), ec);
}

// A failure while reading the body leaves status and the part of the body already received in
// place beside err.
struct Fetched {
  int status = 0;
  std::string body;
  base::Error err;  // of the request or of the body
  bool reused = false;
};

// Runs a client over a fresh transport and fetches each URL in turn.
class ClientFixture : public ::testing::Test {
 protected:
  std::vector<Fetched> fetch(const std::vector<HTTPRequest>& reqs) {
    asio::io_context io;
    http::HTTPTransportConfig cfg;
    // Keeps proxy settings of the machine that runs the tests out of the results.
    cfg.proxyFromEnvironment = false;
    cfg.dial = [](base::ContextPtr ctx, std::string net, std::string addr, const http::HTTPClientTrace* t) {
      return http::DialTCP(std::move(ctx), net, addr, std::nullopt, 0, std::chrono::seconds(2), t);
    };
    auto transport = std::make_shared<HTTPTransport>(cfg);
    // Logs each redirect with the number of requests before it; the empty error lets the client
    // follow it.
    HTTPClient client(transport, [this](const HTTPRequest& next, const std::vector<boost::urls::url>& via) {
      redirects.push_back(std::string(next.method) + " " + std::string(next.url.buffer()) + " after " +
                          std::to_string(via.size()));
      return base::Error();
    });
    std::vector<Fetched> out;
    http::HTTPClientTrace trace;
    bool reused = false;
    trace.GotConn = [&](const http::HTTPConnInfo& info) { reused = info.reused; };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const auto& req : reqs) {
            Fetched f;
            // Made inside the loop, so each request gets its own five seconds and a slow one
            // doesn't use up the next one's time.
            auto ctx = base::Context::WithTimeout(base::Context::Background(), co_await asio::this_coro::executor,
                                                  std::chrono::seconds(5));
            auto res = co_await client.Do(ctx, req, &trace);
            f.reused = reused;
            if (!res.ok()) {
              f.err = res.error();
            } else {
              f.status = (*res)->status;
              char buf[7];  // small on purpose: bodies take several reads
              for (;;) {
                auto n = co_await (*res)->ReadSome(buf);
                if (!n.ok()) {
                  f.err = n.error();
                  break;
                }
                // Zero bytes without an error is the end of the body.
                if (*n == 0) break;
                f.body.append(buf, *n);
              }
              (*res)->Close();
            }
            out.push_back(f);
          }
        },
        asio::detached);
    // Blocks until the coroutine is done, which keeps the locals it captured by reference alive.
    io.run();
    return out;
  }
  static HTTPRequest get(const std::string& url) {
    HTTPRequest r;
    r.url = boost::urls::url(*boost::urls::parse_uri(url));
    return r;
  }
  std::vector<std::string> redirects;
};

// Where close is false the server holds the connection open, so the client must find the end of
// the body from the framing alone; waiting for EOF would run into the time limit. The chunk sizes
// are hexadecimal: "a" promises 10 bytes and only 3 follow, so "abc" is delivered and then the
// error.
TEST_F(ClientFixture, BodyFramings) {
  struct Case {
    std::string name;
    std::string reply;  // everything the server sends; it then closes when close is set
    bool close;
    std::string body;
    std::string err;  // part of the error message, empty for none
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, "hello world", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: v\r\n\r\n", false,
       "hello world", ""},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, "all of it", ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true, "only this", "unexpected EOF"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", true, "abc", "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, "", "malformed chunked"},
      {"informational answers first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok", ""},
      {"no body status", "HTTP/1.1 204 No Content\r\n\r\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](const std::string&, tcp::socket& s) {
      writeAll(s, c.reply);
      return !c.close;
    });
    auto got = fetch({get(srv.URL("/x"))});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, c.body);
    if (c.err.empty()) {
      EXPECT_FALSE(got[0].err) << got[0].err.Message();
    } else {
      EXPECT_NE(got[0].err.Message().find(c.err), std::string::npos) << got[0].err.Message();
    }
  }
}

// Kept-alive connections carry the next request; a connection the server
// closed while idle is replaced without the caller noticing; one closed
// after its answer is not reused.
TEST_F(ClientFixture, ConnectionReuse) {
  {
    RawServer srv([](const std::string&, tcp::socket& s) {
      writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return true;
    });
    auto got = fetch({get(srv.URL("/1")), get(srv.URL("/2")), get(srv.URL("/3"))});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].reused);
    EXPECT_TRUE(got[1].reused);
    EXPECT_TRUE(got[2].reused);
    EXPECT_EQ(srv.Connections(), 1);
  }
  {
    // Keep-alive announced, then the connection is dropped right after the
    // answer: the next request meets a dead connection.
    RawServer srv([](const std::string&, tcp::socket& s) {
      writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      boost::system::error_code ec;
      // The answer is complete by its Content-Length, so the first request succeeds and only the
      // second can notice the closed connection.
      s.shutdown(tcp::socket::shutdown_both, ec);
      return false;
    });
    auto got = fetch({get(srv.URL("/1")), get(srv.URL("/2"))});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1].err) << got[1].err.Message();
    EXPECT_EQ(got[1].body, "ok");
    EXPECT_EQ(srv.Connections(), 2);
  }
  {
    RawServer srv([](const std::string&, tcp::socket& s) {
      writeAll(s, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
      return false;
    });
    auto got = fetch({get(srv.URL("/1")), get(srv.URL("/2"))});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1].reused);
    EXPECT_EQ(srv.Connections(), 2);
  }
}

// Follows PUT /a through a 303 to GET /b, then through a 302 to /c?q=1, where the answer is 200.
TEST_F(ClientFixture, RedirectsAndMethods) {
  RawServer srv([](const std::string& head, tcp::socket& s) {
    if (head.starts_with("PUT /a ")) {
      // Read the declared body away, then send the client elsewhere.
      EXPECT_EQ(RawServer::ReadBody(s, 4), "abcd");
      writeAll(s, "HTTP/1.1 303 See Other\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
    } else if (head.starts_with("GET /b ")) {
      // The relative Location resolves against /b, giving /c?q=1. The three body bytes must be
      // read off the connection before it can carry the next request, which the count of one
      // connection below depends on.
      writeAll(s, "HTTP/1.1 302 Found\r\nLocation: c?q=1\r\nContent-Length: 3\r\n\r\nxyz");
    } else {
      writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    }
    return true;
  });
  HTTPRequest put = get(srv.URL("/a"));
  put.method = "PUT";
  put.contentLength = 4;
  // A factory rather than a reader: each call gives a new one with sent false, starting at the
  // first byte.
  put.body = [] {
    struct src : iobuffer::AsyncReader {
      bool sent = false;
      asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char>) override {
        // Static, so the returned span stays valid after the coroutine ends. The array also holds
        // a terminating NUL, hence the explicit length of 4.
        static const char data[] = "abcd";
        // An empty span marks the end of the body.
        if (sent) co_return std::span<const char>();
        sent = true;
        co_return std::span<const char>(data, 4);
      }
    };
    return std::unique_ptr<iobuffer::AsyncReader>(std::make_unique<src>());
  };
  auto got = fetch({put});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].err) << got[0].err.Message();
  EXPECT_EQ(got[0].body, "done");
  EXPECT_EQ(redirects, (std::vector<std::string>{"GET " + srv.URL("/b") + " after 1",
                                                  "GET " + srv.URL("/c?q=1") + " after 2"}));
  // One connection carried the whole chain; the GETs after 303 have no body.
  EXPECT_EQ(srv.Connections(), 1);
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_NE(heads[0].find("Content-Length: 4\r\n"), std::string::npos);
  // The 303 turned the PUT into a GET, so the length of the old body must not be sent along.
  EXPECT_EQ(heads[1].find("Content-Length"), std::string::npos);
}

// With "Expect: 100-continue" a final answer that comes first is returned
// and the body is never sent.
TEST_F(ClientFixture, ExpectContinueRefused) {
  // Atomic because the handler sets it on a server thread while the test reads it on its own.
  std::atomic<bool> bodySeen{false};
  RawServer srv([&](const std::string&, tcp::socket& s) {
    writeAll(s, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n");
    // Without this the read below would block when no body comes; now it fails at once, and the
    // pause before it gives any body bytes time to arrive.
    s.non_blocking(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char c;
    boost::system::error_code ec;
    if (s.read_some(asio::buffer(&c, 1), ec) == 1) bodySeen = true;
    return false;
  });
  HTTPRequest put = get(srv.URL("/"));
  put.method = "PUT";
  put.contentLength = 1 << 20;
  put.headers = {{"Expect", "100-continue"}};
  put.body = [] {
    struct src : iobuffer::AsyncReader {
      // Held by the reader itself, so the span it returns stays valid as long as the reader lives.
      std::vector<char> data = std::vector<char>(1 << 20, 'x');
      bool sent = false;
      asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char>) override {
        if (sent) co_return std::span<const char>();
        sent = true;
        co_return std::span<const char>(data);
      }
    };
    return std::unique_ptr<iobuffer::AsyncReader>(std::make_unique<src>());
  };
  auto got = fetch({put});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 413);
  EXPECT_FALSE(bodySeen);
}

TEST(ProxyConfig, ChoosesProxyByScheme) {
  http::ProxyConfig p{"proxy:3128", "http://user:pw@sproxy:8080", "internal.example, .corp, 10.0.0.0/8, host:81"};
  struct Case {
    std::string url;
    std::string proxy;  // empty for direct
  } cases[] = {
      {"http://example.com/", "http://proxy:3128"},
      {"https://example.com/", "http://user:pw@sproxy:8080"},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},
      {"http://x.corp/", ""},
      {"http://corp/", "http://proxy:3128"},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy:3128"},
      {"http://host:81/", ""},
      {"http://host:82/", "http://proxy:3128"},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
      {"http://[::1]:80/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = p.ProxyFor(boost::urls::url(*boost::urls::parse_uri(c.url)));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got ? std::string((*got)->buffer()) : std::string(), c.proxy);
  }
  // An unsupported proxy scheme must give an error, not a silent direct connection.
  http::ProxyConfig socks{"socks5://h:1", "", ""};
  EXPECT_FALSE(socks.ProxyFor(boost::urls::url(*boost::urls::parse_uri("http://x/"))).ok());
}

TEST(Dialer, ErrorsReadLikeTheSystem) {
  asio::io_context io;
  // A port nobody listens on: take one and release it.
  uint16_t port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  base::Error refused, noAddr;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ctx = base::Context::Background();
        auto a = co_await http::DialTCP(ctx, "tcp", "127.0.0.1:" + std::to_string(port), std::nullopt, 0,
                                          std::chrono::seconds(1), nullptr);
        refused = a.error();
        // An IPv4 address cannot serve tcp6, so this fails over the address itself and needs no
        // listener on port 80.
        auto b = co_await http::DialTCP(ctx, "tcp6", "127.0.0.1:80", std::nullopt, 0, {}, nullptr);
        noAddr = b.error();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(refused.Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // Callers can test the error by its code as well, without parsing the message.
  EXPECT_TRUE(refused.Code() == std::errc::connection_refused);
  EXPECT_EQ(noAddr.Message(), "dial tcp6 127.0.0.1:80: address 127.0.0.1: no suitable address found");
}

}  // namespace

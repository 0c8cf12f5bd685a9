// The HTTP/1.1 session on an in-process connection (a socket pair): the
// test is the client, byte by byte where it matters, and injects the faults
// of a hostile or broken peer.
#include "http/server/http1_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/loops.h"
#include "base/spawn.h"
#include "tls/tls.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace http {
namespace {

// What the last /hold request saw: its context ended by the client going
// away (gone), or its time passed with the client still there (stayed).
enum class Hold { none, gone, stayed };
std::atomic<Hold> holdOutcome{Hold::none};
std::mutex holdMu;
base::ContextPtr holdCtx;

// What the last /takeover handler read from the connection it took over
// before the end of the stream (set once it saw that end).
std::atomic<bool> takeoverEnded{false};
std::mutex takeoverMu;
std::string takeoverRead;

// Routes of the test handler: /big writes 64 MiB in 256 KiB pieces, /throw
// fails before answering, /sink reads the body and answers its size, /hold
// waits 1.5 s or until its client leaves, /takeover takes the connection
// over and reads it to its end, any other path answers "ok".
asio::awaitable<void> testHandler(ServerRequest& req, ResponseWriter& w) {
  if (req.Path == "/takeover") {
    auto up = req.Upgrade();
    if (!up) co_return;
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await up->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard l(takeoverMu);
        takeoverRead.append(buf, n);
      }
      if (ec) break;
    }
    takeoverEnded = true;
  } else if (req.Path == "/hold") {
    {
      std::lock_guard l(holdMu);
      holdCtx = req.Ctx;
    }
    w.SetWriteDeadline(base::Clock::time_point::max());
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || req.Ctx->Wait());
    holdOutcome = req.Ctx->IsDone() ? Hold::gone : Hold::stayed;
    (void)co_await w.Write(std::string(req.Ctx->IsDone() ? "gone" : "stayed"));
  } else if (req.Path == "/big") {
    static const std::string piece(256 * 1024, 'x');
    w.SetHeader("Content-Length", std::to_string(256 * piece.size()));
    for (int i = 0; i < 256; i++) {
      if (!co_await w.Write(piece)) co_return;
    }
  } else if (req.Path == "/throw") {
    throw std::runtime_error("handler broke");
  } else if (req.Path == "/sink") {
    std::string buf(4096, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = co_await req.ReadBody(buf);
      if (!n) {
        (void)co_await w.Write("error: " + n.error().Message());
        co_return;
      }
      if (*n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)co_await w.Write("read " + std::to_string(total));
  } else {
    (void)co_await w.Write("ok");
  }
}

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<SessionConfig>();
    config_->handler = testHandler;
    config_->maxDuration = 500ms;
    conns_ = std::make_shared<ConnectionSet>();
  }

  // A new connection served by the session; returns the client's end.
  int Connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = 16 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto ex = base::Loops().Next();
    asio::ip::tcp::socket server(ex);
    // The session only needs a stream: a local socket stands in for TCP.
    boost::system::error_code ec;
    server.assign(asio::ip::tcp::v4(), fds[0], ec);
    EXPECT_FALSE(ec) << ec.message();
    base::Spawn(ex, ServeConnection(std::move(server), config_, conns_), base::log::Logger(), "session");
    return fds[1];
  }

  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // What the session sends until it closes the connection, or until text
  // has arrived when one is given, or the timeout.
  static std::string ReadUntil(int fd, std::string_view text, std::chrono::milliseconds timeout = 5000ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while ((text.empty() || out.find(text) == std::string::npos) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  static std::string ReadAll(int fd, std::chrono::milliseconds timeout = 5000ms) { return ReadUntil(fd, {}, timeout); }

  std::shared_ptr<SessionConfig> config_;
  std::shared_ptr<ConnectionSet> conns_;
};

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(SessionTest, RequestsArrivingByteByByteAndPipelined) {
  int fd = Connect();
  // One request in single bytes: the parser waits for the rest each time.
  for (char c : std::string("GET /a HTTP/1.1\r\nHost: x\r\n\r\n")) {
    Send(fd, std::string_view(&c, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(ReadUntil(fd, "ok").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  // Three requests in one write, a chunked upload among them, answered in order.
  Send(fd,
       "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
       "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string replies = ReadAll(fd);
  EXPECT_EQ(count(replies, "HTTP/1.1 200 OK\r\n"), 3u) << replies;
  size_t first = replies.find("ok"), sink = replies.find("read 5"), last = replies.rfind("ok");
  EXPECT_TRUE(first < sink && sink < last) << replies;
  ::close(fd);
}

TEST_F(SessionTest, ResetInsideAChunkEndsOnlyThatConnection) {
  int fd = Connect();
  Send(fd, "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
  std::this_thread::sleep_for(50ms);
  ::close(fd);  // the peer is gone in the middle of a chunk
  // The session ends and leaves the set; the next connection is served.
  int next = Connect();
  Send(next, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadAll(next).find("ok"), std::string::npos);
  ::close(next);
}

TEST_F(SessionTest, ClientThatStopsReadingIsClosedAtTheLimit) {
  int fd = Connect();
  Send(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read nothing for longer than the 500 ms limit, then take what is left.
  std::this_thread::sleep_for(1500ms);
  auto start = std::chrono::steady_clock::now();
  std::string got = ReadAll(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // closed, not still sending
  EXPECT_LT(got.size(), size_t{64} << 20);
  ::close(fd);
}

TEST_F(SessionTest, FailingHandlerIsA500AndTheConnectionCloses) {
  int fd = Connect();
  Send(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = ReadAll(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
  EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << reply;  // the second request is not taken
  ::close(fd);
}

// A handler learns through its request's context that the client left; a
// client that stays, even one that already sent its next request, does not
// end it; the context ends once the handler has returned.
TEST_F(SessionTest, ClientThatLeavesEndsTheRequestContext) {
  {
    holdOutcome = Hold::none;
    int fd = Connect();
    Send(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    ::close(fd);
    auto end = std::chrono::steady_clock::now() + 1s;  // before the handler's own 1.5 s
    while (holdOutcome == Hold::none && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(holdOutcome, Hold::gone);
  }
  {
    int fd = Connect();
    Send(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string replies = ReadAll(fd);
    EXPECT_NE(replies.find("stayed"), std::string::npos) << replies;
    EXPECT_NE(replies.find("ok"), std::string::npos) << replies;
    std::lock_guard l(holdMu);
    ASSERT_TRUE(holdCtx);
    EXPECT_TRUE(holdCtx->IsDone());
    ::close(fd);
  }
}

// The end of the client's stream reaches whoever reads the connection: a
// handler that took it over (nothing else may take that end for itself),
// and the session, which answers a client that stopped sending and then
// closes the connection instead of waiting for a request that cannot come.
TEST_F(SessionTest, EndOfTheClientsStreamReachesItsReader) {
  config_->idleTimeout = 60s;
  {
    takeoverEnded = false;
    int fd = Connect();
    Send(fd, "GET /takeover HTTP/1.1\r\nHost: x\r\n\r\n");
    // The end comes while the handler waits to read, and nothing before it.
    std::this_thread::sleep_for(100ms);
    ::shutdown(fd, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!takeoverEnded && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(takeoverEnded);
    std::lock_guard l(takeoverMu);
    EXPECT_EQ(takeoverRead, "");
    ::close(fd);
  }
  {
    int fd = Connect();
    Send(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    ::shutdown(fd, SHUT_WR);
    // The session closes the connection well before its idle time.
    auto start = std::chrono::steady_clock::now();
    std::string reply = ReadAll(fd, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(reply.find("gone"), std::string::npos) << reply;
    ::close(fd);
  }
}

TEST_F(SessionTest, GracefulStopClosesIdleAndLateConnections) {
  int idle = Connect();
  Send(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ReadUntil(idle, "ok");
  conns_->BeginShutdown();
  // The idle connection is closed without a reply.
  EXPECT_EQ(ReadAll(idle, 2000ms), "");
  ::close(idle);
  // A connection made after the stop began gets nothing either.
  int late = Connect();
  Send(late, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadAll(late, 2000ms), "");
  ::close(late);
}

// The same session over TLS: the test's client is plain blocking OpenSSL on
// its end of the pair.
class TLSSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // OpenSSL's socket BIO writes its alerts with write(2): a connection
    // the session closed must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    auto server = crypto::NewServerContext(crypto::SelfSignedConfig());
    crypto::TLSConfig cc = crypto::SelfSignedConfig();
    cc.ServerName = "localhost";
    auto client = crypto::NewClientContext(cc);
    ASSERT_TRUE(server.ok() && client.ok());
    config_->tls = *server;
    config_->readHeaderTimeout = 300ms;
    config_->idleTimeout = 300ms;
    config_->maxDuration = 60s;  // a download of /big is not cut short on a slow machine
    clientCtx_ = *client;
  }
  void TearDown() override {
    for (SSL* ssl : ssls_) SSL_free(ssl);
  }

  // A connection with its handshake done; null when the handshake failed.
  SSL* Handshake(int fd) {
    SSL* ssl = SSL_new(clientCtx_->native_handle());
    ssls_.push_back(ssl);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    return SSL_connect(ssl) == 1 ? ssl : nullptr;
  }
  static void Write(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl, data.data(), data.size(), &n) != 1) return;
      data.remove_prefix(n);
    }
  }
  // Decrypted bytes until the connection ends (or want of them arrived).
  static std::string ReadTLS(SSL* ssl, size_t want = SIZE_MAX) {
    std::string out;
    char buf[65536];
    size_t n = 0;
    while (out.size() < want && SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) out.append(buf, n);
    return out;
  }
  // The session closes the connection (within the test's patience rather
  // than never); what it sent before (its session tickets) is skipped.
  static bool Closes(int fd) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return true;
    }
  }

  std::shared_ptr<asio::ssl::context> clientCtx_;
  std::vector<SSL*> ssls_;
};

TEST_F(TLSSessionTest, StalledPeersAreClosed) {
  struct Case {
    const char* name;
    std::string raw;    // sent in clear first
    bool handshake;     // then a handshake
    std::string head;   // then this much of a request
  };
  const Case cases[] = {
      {"connection that never says hello", "", false, ""},
      {"hello cut short", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), false, ""},
      {"half a request head", "", true, "GET /a HTTP/1.1\r\nHost: x\r\n"},
      {"no request after the handshake", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    if (!c.raw.empty()) Send(fd, c.raw);
    if (c.handshake) {
      SSL* ssl = Handshake(fd);
      ASSERT_NE(ssl, nullptr);
      Write(ssl, c.head);
    }
    EXPECT_TRUE(Closes(fd));
    ::close(fd);
  }
}

TEST_F(TLSSessionTest, RequestsBackToBackPipelinedAndLarge) {
  int fd = Connect();
  SSL* ssl = Handshake(fd);
  ASSERT_NE(ssl, nullptr);
  // A 64 MiB body through a receive buffer of 16 KiB: many partial sends.
  Write(ssl, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = ReadTLS(ssl, 1);
  while (head.find("\r\n\r\n") == std::string::npos) head += ReadTLS(ssl, 1);
  size_t bodyStart = head.find("\r\n\r\n") + 4;
  ASSERT_NE(head.find("Content-Length: 67108864\r\n"), std::string::npos) << head;
  std::string body = head.substr(bodyStart);
  while (body.size() < (size_t{64} << 20)) {
    std::string more = ReadTLS(ssl, 1);
    if (more.empty()) break;
    body += more;
  }
  ASSERT_EQ(body.size(), size_t{64} << 20);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
  // After a pause (an idle wait on the socket), then three at once (the
  // later ones already decrypted when the first is answered).
  std::this_thread::sleep_for(50ms);
  Write(ssl, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(count(ReadTLS(ssl, 1), "HTTP/1.1 200 OK\r\n"), 1u);
  Write(ssl,
        "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
        "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string replies = ReadTLS(ssl);
  EXPECT_EQ(count(replies, "HTTP/1.1 200 OK\r\n"), 3u) << replies;
  EXPECT_NE(replies.find("read 5"), std::string::npos) << replies;
  ::close(fd);
}

}  // namespace
}  // namespace http

// Streams that the client resets at about the moment the server's write
// deadline for them fires, a few hundred times over, against the HTTP/2
// and the HTTP/3 server. Built with AddressSanitizer (scripts/test.sh), a
// deadline callback that reaches a stream already gone is a report; in
// any build every handler must end and the server must go on answering.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../h3/h3_fixture.h"
#include "http/client/http2_client.h"
#include "http/server/server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The server's write deadline for every answer, and how many streams each
// case resets.
constexpr auto kDeadline = 4ms;
constexpr int kStreams = 300;
constexpr int kParallel = 6;

asio::awaitable<void> sleepFor(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Handler counts: requests begun and handlers ended.
struct Count {
  int begun = 0;
  int ended = 0;
};

// Answers /ok with "ok"; any other path writes the payload under a short
// write deadline until a write fails.
asio::awaitable<void> handle(Count& n, http::ServerRequest& req, http::ResponseWriter& w) {
  n.begun++;
  if (req.Path == "/ok") {
    (void)co_await w.Write(std::string("ok"));
  } else {
    w.SetWriteDeadline(base::Clock::now() + kDeadline);
    auto payload = std::span<const char>(reinterpret_cast<const char*>(iobuffer::Payload().data()), h3test::kPiece);
    while (co_await w.Write(payload)) {
    }
  }
  n.ended++;
}

// One stream: the head, a first read, then the reset (the body dropped) at
// a moment that walks across the deadline from stream to stream.
asio::awaitable<void> resetOne(http::RoundTripper& t, const std::string& url, int i) {
  auto res = co_await t.RoundTrip(base::Context::Background(), h3test::Request("GET", url), nullptr);
  if (!res) co_return;  // the deadline came first
  std::vector<char> buf(16 * 1024);
  (void)co_await (*res)->ReadSome(buf);
  co_await sleepFor(std::chrono::microseconds((i * 397) % 8000));
}

asio::awaitable<void> resetMany(http::RoundTripper& t, std::string url, int from) {
  for (int i = from; i < kStreams; i += kParallel) co_await resetOne(t, url, i);
}

enum class Proto { h2c, h3 };

struct Case {
  const char* name;
  Proto proto;
};

class DeadlineReset : public ::testing::TestWithParam<Case> {};

TEST_P(DeadlineReset, ServerOutlivesEveryStream) {
  iobuffer::InitPayload();
  Count n;
  int done = 0;
  std::string last;
  h3test::RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto config = std::make_shared<http::SessionConfig>();
    config->h2c = true;
    config->handler = [&n](http::ServerRequest& req, http::ResponseWriter& w) { return handle(n, req, w); };
    http::Server server(config);
    std::shared_ptr<http::RoundTripper> client;
    std::shared_ptr<http::H3Transport> h3;
    std::string base;
    if (GetParam().proto == Proto::h2c) {
      auto l = http::ListenTCP(ex, {h3test::kLoopback, 0}, false, "127.0.0.1:0");
      CO_ASSERT_TRUE(l.ok());
      base = "http://" + (*l)->Address();
      server.Add(std::move(*l));
      http::H2TransportConfig c;
      c.priorKnowledge = true;
      c.proxyFromEnvironment = false;
      c.dial = [](base::ContextPtr, std::string, std::string address,
                  const http::HTTPClientTrace*) -> asio::awaitable<base::Result<asio::ip::tcp::socket>> {
        asio::ip::tcp::socket s(co_await asio::this_coro::executor);
        auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
        auto [ec] = co_await s.async_connect({h3test::kLoopback, port}, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return base::FromCode(ec);
        co_return std::move(s);
      };
      client = std::make_shared<http::H2Transport>(std::move(c));
    } else {
      quic::Config qc;
      qc.TLS.Certificates = crypto::SelfSignedConfig().Certificates;
      auto l = http::ListenHTTP3({ex}, {h3test::kLoopback, 0}, qc, "127.0.0.1:0");
      CO_ASSERT_TRUE(l.ok());
      base = "https://" + (*l)->Address();
      server.Add(std::move(*l));
      h3 = h3test::Client();
      client = h3;
    }
    auto ctx = base::Context::WithCancel(base::Context::Background());
    asio::co_spawn(ex, server.Serve(ctx), asio::detached);

    for (int p = 0; p < kParallel; p++) {
      asio::co_spawn(ex, resetMany(*client, base + "/endless", p), [&](std::exception_ptr) { done++; });
    }
    while (done < kParallel) co_await sleepFor(1ms);
    // Every handler ends once its stream does (a bounded wait: one that
    // does not is the failure below).
    for (int i = 0; i < 10000 && n.ended < n.begun; i++) co_await sleepFor(1ms);
    auto f = co_await h3test::Fetch(*client, h3test::Request("GET", base + "/ok"));
    last = f.err ? f.err.Message() : std::to_string(f.status);
    client->CloseIdleConnections();
    if (h3) h3->Close();
    ctx->Cancel();
    co_await server.Shutdown(1s);
  });
  EXPECT_EQ(done, kParallel);
  EXPECT_EQ(n.begun, kStreams + 1);
  EXPECT_EQ(n.ended, n.begun);
  EXPECT_EQ(last, "200");
}

INSTANTIATE_TEST_SUITE_P(Protocols, DeadlineReset,
                         ::testing::Values(Case{"HTTP2", Proto::h2c}, Case{"HTTP3", Proto::h3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

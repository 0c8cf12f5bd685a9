// What the HTTP/3 tests share: our server (ListenHTTP3 under an
// http::Server) with a small handler, our client (H3Transport) set up to
// trust the built-in root, and helpers that fetch and upload while checking
// every byte.
//
// The test handler, by request:
//   GET /<n>         n bytes, written straight from the shared payload in
//                    pieces of 256 KiB (the no-copy path)
//   GET /copy/<n>    the same bytes written from a buffer of its own
//   GET /endless     the payload again and again until a write fails
//   GET /short/<n>   declares n bytes and sends half of them
//   PUT, POST        reads the body (slowly with ?slow) and answers its length
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "../quic/quic_fixture.h"
#include "base/context.h"
#include "http/client/http3_client.h"
#include "http/server/http3_server.h"
#include "iobuffer/iobuffer.h"

namespace h3test {

using namespace quic::testing;
namespace asio = boost::asio;

inline constexpr std::size_t kPiece = 256 * 1024;

// Body byte off of every download: the payload, piece after piece.
inline char Expected(int64_t off) {
  return static_cast<char>(iobuffer::Payload()[static_cast<std::size_t>(off % kPiece)]);
}

// What the handler saw, for the checks.
struct Seen {
  int requests = 0;
  int ended = 0;
  int64_t uploaded = -1;  // body bytes read by the last upload
  int64_t written = 0;    // body bytes whose writes completed, last download
  base::Error readErr;    // what ended the last upload early
  base::Error writeErr;   // what ended the last download early
  std::vector<std::string> protos, ciphers, remotes;
};

inline asio::awaitable<void> TestHandler(Seen& seen, http::ServerRequest& req, http::ResponseWriter& w) {
  seen.requests++;
  seen.protos.push_back(req.Proto);
  seen.ciphers.push_back(std::to_string(req.TLSCipher));
  seen.remotes.push_back(req.Remote.String());
  seen.written = 0;
  auto payload = std::span<const char>(reinterpret_cast<const char*>(iobuffer::Payload().data()), kPiece);
  if (req.Method == "PUT" || req.Method == "POST") {
    std::vector<char> buf(64 * 1024);
    int64_t n = 0;
    bool slow = req.Query.find("slow") != std::string::npos;
    for (;;) {
      auto r = co_await req.ReadBody(buf);
      if (!r) {
        seen.readErr = r.error();
        break;
      }
      if (*r == 0) break;
      n += static_cast<int64_t>(*r);
      if (slow) co_await Sleep(20ms);
    }
    seen.uploaded = n;
    std::string text = std::to_string(n);
    w.SetHeader("Content-Length", std::to_string(text.size()));
    (void)co_await w.Write(text);
    seen.ended++;
    co_return;
  }
  if (req.Path == "/endless") {
    for (;;) {
      auto r = co_await w.Write(payload);
      if (!r) {
        seen.writeErr = r.error();
        break;
      }
      seen.written += static_cast<int64_t>(*r);
    }
    seen.ended++;
    co_return;
  }
  bool copy = req.Path.rfind("/copy/", 0) == 0, shortBody = req.Path.rfind("/short/", 0) == 0;
  int64_t size = std::strtoll(req.Path.c_str() + req.Path.rfind('/') + 1, nullptr, 10);
  std::vector<char> own(payload.begin(), payload.end());
  w.SetHeader("Content-Length", std::to_string(size));
  for (int64_t left = shortBody ? size / 2 : size; left > 0;) {
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left, kPiece));
    auto r = co_await w.Write(copy ? std::span<const char>(own.data(), k) : payload.first(k));
    if (!r) {
      seen.writeErr = r.error();
      break;
    }
    left -= static_cast<int64_t>(k);
  }
  seen.ended++;
}

// Our server on 127.0.0.1 with a port of the system's choice, serving until
// Stop.
class TestServer {
 public:
  explicit TestServer(asio::any_io_executor ex, base::Duration maxDuration = std::chrono::seconds(20)) {
    iobuffer::InitPayload();
    quic::Config qc;
    qc.TLS.Certificates = crypto::SelfSignedConfig().Certificates;
    auto l = http::ListenHTTP3({ex}, {kLoopback, 0}, qc, "127.0.0.1:0");
    if (!l) {
      ADD_FAILURE() << l.error().Message();
      return;
    }
    address = (*l)->Address();
    port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    config = std::make_shared<http::SessionConfig>();
    config->maxDuration = maxDuration;
    config->handler = [this](http::ServerRequest& req, http::ResponseWriter& w) {
      return TestHandler(seen, req, w);
    };
    server = std::make_unique<http::Server>(config);
    server->Add(std::move(*l));
    ctx = base::Context::WithCancel(base::Context::Background());
    asio::co_spawn(ex, server->Serve(ctx), [this](std::exception_ptr) { serving = false; });
    serving = true;
  }
  explicit operator bool() const { return server != nullptr; }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // The graceful stop, as a server job ends.
  asio::awaitable<void> Stop(base::Duration grace = std::chrono::seconds(2)) {
    ctx->Cancel();
    co_await server->Shutdown(grace);
  }

  Seen seen;
  std::shared_ptr<http::SessionConfig> config;  // may be changed before the first request
  std::string address;
  unsigned short port = 0;
  std::unique_ptr<http::Server> server;
  base::ContextPtr ctx;
  bool serving = false;
};

// A transport that trusts the built-in root and finds every host at
// 127.0.0.1 (the test port is in the URL).
inline std::shared_ptr<http::H3Transport> Client(quic::Config qc = ClientConfig()) {
  http::H3TransportConfig c;
  c.quic = std::move(qc);
  c.resolve = [](base::ContextPtr, std::string hostPort,
                 const http::HTTPClientTrace*) -> asio::awaitable<base::Result<asio::ip::udp::endpoint>> {
    auto port = static_cast<unsigned short>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
    co_return asio::ip::udp::endpoint(kLoopback, port);
  };
  return std::make_shared<http::H3Transport>(std::move(c));
}

inline http::HTTPRequest Request(const std::string& method, const std::string& url) {
  http::HTTPRequest r;
  r.method = method;
  r.url = boost::urls::url(url);
  return r;
}

// A download read to its end, every byte checked.
struct Fetched {
  int status = 0;
  int64_t bytes = 0;
  bool intact = true;
  base::Error err;  // of the round trip or of the body
  std::unique_ptr<http::HTTPResponse> res;
};

inline asio::awaitable<Fetched> Fetch(http::RoundTripper& t, const http::HTTPRequest& req,
                                      base::ContextPtr ctx = base::Context::Background(),
                                      const http::HTTPClientTrace* trace = nullptr) {
  Fetched f;
  auto res = co_await t.RoundTrip(ctx, req, trace);
  if (!res) {
    f.err = res.error();
    co_return f;
  }
  f.status = (*res)->status;
  std::vector<char> buf(100 * 1000);  // no multiple of the piece size
  for (;;) {
    auto n = co_await (*res)->ReadSome(buf);
    if (!n) {
      f.err = n.error();
      break;
    }
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n && f.intact; i++)
      f.intact = buf[i] == Expected(f.bytes + static_cast<int64_t>(i));
    f.bytes += static_cast<int64_t>(*n);
  }
  f.res = std::move(*res);
  co_return f;
}

// A plain GET of 1000 bytes, checked: the server still serves.
inline asio::awaitable<Fetched> ExpectServed(http::RoundTripper& t, const TestServer& server) {
  auto f = co_await Fetch(t, Request("GET", server.URL("/1000")));
  EXPECT_TRUE(f.err.ok()) << f.err.Message();
  EXPECT_EQ(f.bytes, 1000);
  EXPECT_TRUE(f.intact);
  co_return f;
}

// Fetch for tasks that run side by side.
inline asio::awaitable<void> FetchInto(Fetched& out, http::RoundTripper& t, http::HTTPRequest req,
                                       const http::HTTPClientTrace* trace) {
  out = co_await Fetch(t, req, base::Context::Background(), trace);
}

// An upload body of n bytes: the shared payload's own bytes (stable), or
// copies into the caller's buffer.
class Source final : public iobuffer::AsyncReader {
 public:
  Source(int64_t n, bool stable) : left_(n), stable_(stable) {}
  asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override {
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left_, kPiece));
    if (!stable_) k = std::min(k, buf.size());
    left_ -= static_cast<int64_t>(k);
    const char* p = reinterpret_cast<const char*>(iobuffer::Payload().data());
    if (stable_) co_return std::span<const char>(p, k);
    std::memcpy(buf.data(), p, k);
    co_return std::span<const char>(buf.data(), k);
  }

 private:
  int64_t left_;
  bool stable_;
};

inline http::HTTPRequest Upload(const std::string& url, int64_t n, bool stable, bool expect = false) {
  auto r = Request("PUT", url);
  r.contentLength = n;
  r.body = [n, stable] { return std::make_unique<Source>(n, stable); };
  if (expect) r.headers.emplace_back("Expect", "100-continue");
  return r;
}

// The text of a small response body.
inline asio::awaitable<std::string> Text(http::HTTPResponse& res) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await res.ReadSome(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  co_return out;
}

}  // namespace h3test

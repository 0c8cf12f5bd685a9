// One HTTP/3 request over loopback between our server (ListenHTTP3 under
// an http::Server) and our client (H3Transport), each on an event loop of
// its own thread (as two processes would be): a download of -size bytes
// written from the shared payload in pieces of 256 KiB (as the speed-test
// server sends), or with -up an upload of that many payload bytes that the
// server reads and counts. Prints the throughput and the CPU seconds per GB
// of each side.
//
//   h3_bench [-size 1073741824] [-up] [-mtu 0|1200|1452] [-cc cubic|bbr2] [-onethread]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls.h"
#include "http/client/http3_client.h"
#include "http/server/http3_server.h"
#include "iobuffer/iobuffer.h"
#include "loops.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPiece = 256 * 1024;

struct Options {
  int64_t size = int64_t{1} << 30;
  std::size_t mtu = 0;
  bool up = false, oneThread = false;
  quic::CongestionControl cc = quic::CongestionControl::BBR2;
};

std::span<const char> payload(std::size_t n) {
  return {reinterpret_cast<const char*>(iobuffer::Payload().data()), n};
}

// The speed-test server's two answers, without its records.
asio::awaitable<void> handle(http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.Method == "PUT") {
    std::vector<char> buf(kPiece);
    int64_t n = 0;
    for (;;) {
      auto r = co_await req.ReadBody(buf);
      if (!r) bench::Fail("server read", r.error());
      if (*r == 0) break;
      n += static_cast<int64_t>(*r);
    }
    std::string text = std::to_string(n);
    (void)co_await w.Write(text);
    co_return;
  }
  int64_t size = std::strtoll(req.Path.c_str() + 1, nullptr, 10);
  w.SetHeader("Content-Length", std::to_string(size));
  for (int64_t left = size; left > 0;) {
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left, kPiece));
    auto r = co_await w.Write(payload(k));
    if (!r) bench::Fail("server write", r.error());
    left -= static_cast<int64_t>(k);
  }
}

// The body of an upload: prefixes of the payload, as the client's record
// hands them out.
class Source final : public iobuffer::AsyncReader {
 public:
  explicit Source(int64_t n) : left_(n) {}
  asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char>) override {
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left_, kPiece));
    left_ -= static_cast<int64_t>(k);
    co_return payload(k);
  }

 private:
  int64_t left_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-size")
      o.size = std::strtoll(next().c_str(), nullptr, 10);
    else if (a == "-mtu")
      o.mtu = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "-up")
      o.up = true;
    else if (a == "-onethread")
      o.oneThread = true;
    else if (a == "-cc")
      o.cc = next() == "cubic" ? quic::CongestionControl::Cubic : quic::CongestionControl::BBR2;
    else {
      std::fprintf(stderr, "usage: h3_bench [-size N] [-up] [-mtu N] [-cc cubic|bbr2] [-onethread]\n");
      return 1;
    }
  }
  iobuffer::InitPayload();

  quic::Config sc;
  sc.TLS.Certificates = crypto::SelfSignedConfig().Certificates;
  sc.MaxUDPPayloadSize = o.mtu;
  sc.CC = o.cc;
  quic::Config cc = sc;
  cc.TLS = {};
  crypto::CertPool pool;
  pool.AppendCertsFromPEM(crypto::embedded::rootCA());
  cc.TLS.RootCAs = pool;
  cc.TLS.ServerName = "localhost";

  bench::Side server("server"), client("client");
  asio::io_context& sio = server.io;
  asio::io_context& cio = o.oneThread ? server.io : client.io;
  auto loopback = asio::ip::make_address("127.0.0.1");

  auto listener = http::ListenHTTP3({sio.get_executor()}, {loopback, 0}, sc, "127.0.0.1:0");
  if (!listener) bench::Fail("listen", listener.error());
  std::string url = "https://" + (*listener)->Address() + "/";
  auto config = std::make_shared<http::SessionConfig>();
  config->handler = handle;
  auto srv = std::make_unique<http::Server>(config);
  srv->Add(std::move(*listener));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Served until the client is done; then the stop, and the server (its UDP
  // socket) goes, which lets the server's loop end.
  asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<void> {
        co_await srv->Serve(ctx);
        co_await srv->Shutdown(std::chrono::seconds(1));
        srv.reset();
      },
      asio::detached);

  http::H3TransportConfig tc;
  tc.quic = cc;
  auto transport = std::make_shared<http::H3Transport>(tc);
  std::atomic<int64_t> moved{0};
  Clock::time_point start, end;

  asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
        // The connection first (its handshake is not the transfer).
        http::HTTPRequest warm;
        warm.url = boost::urls::url(url + "0");
        auto w = co_await transport->RoundTrip(base::Context::Background(), warm, nullptr);
        if (!w) bench::Fail("connect", w.error());
        (*w)->Close();

        http::HTTPRequest req;
        req.url = boost::urls::url(url + (o.up ? "" : std::to_string(o.size)));
        if (o.up) {
          req.method = "PUT";
          req.contentLength = o.size;
          req.body = [n = o.size] { return std::make_unique<Source>(n); };
        }
        start = Clock::now();
        auto res = co_await transport->RoundTrip(base::Context::Background(), req, nullptr);
        if (!res) bench::Fail("request", res.error());
        std::vector<char> buf(kPiece);
        int64_t n = 0;
        for (;;) {
          auto r = co_await (*res)->ReadSome(buf);
          if (!r) bench::Fail("client read", r.error());
          if (*r == 0) break;
          n += static_cast<int64_t>(*r);
        }
        end = Clock::now();
        moved = o.up ? std::strtoll(std::string(buf.data(), static_cast<std::size_t>(n)).c_str(), nullptr, 10)
                     : n;
        (*res)->Close();
        transport->Close();
        ctx->Cancel();
      },
      asio::detached);

  server.Start();
  if (!o.oneThread) client.Start();
  if (!o.oneThread) client.t.join();
  // The server's loop ends when nothing is left on it.
  server.t.join();

  double secs = std::chrono::duration<double>(end - start).count();
  double gb = static_cast<double>(moved.load()) / 1e9;
  std::printf(
      "http3 %s mtu=%zu bytes=%lld secs=%.3f gbps=%.2f cpu_server_s_per_gb=%.2f cpu_client_s_per_gb=%.2f\n",
      o.up ? "upload" : "download", o.mtu, static_cast<long long>(moved.load()), secs, gb * 8 / secs,
      server.cpu / gb, (o.oneThread ? 0.0 : client.cpu) / gb);
  return moved.load() == o.size ? 0 : 1;
}

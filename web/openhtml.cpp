/*
 * Runs a temporary HTTP server for one page and blocks until that server has stopped. OpenHTML
 * sets up the listener, starts the event loop on a second thread and opens or prints the URL on
 * the calling thread. Once the page is written its handler cancels ctx; servePage then gets past
 * Serve, shuts the server down and stops the loop, which lets the join return.
 */
#include "web/openhtml.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <thread>

#include "base/spawn.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "web/browser.h"

namespace asio = boost::asio;

namespace web {

namespace {

asio::awaitable<void> servePage(http::Server& server, base::ContextPtr ctx, asio::io_context& io) {
  co_await server.Serve(ctx);
  co_await server.Shutdown(std::chrono::seconds(5));
  io.stop();
}

}  // namespace

base::Error OpenHTML(base::ContextPtr parent, std::string page, bool openBrowser) {
  auto ctx = base::Context::WithCancel(parent);
  auto log = base::log::Global();
  // A router of this call's own, so that the call can be repeated.
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("/", [ctx, page = std::move(page)](http::ServerRequest&, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.SetHeader("Content-Length", std::to_string(page.size()));
    auto written = co_await w.Write(std::span<const char>(page.data(), page.size()));
    (void)written;
    ctx->Cancel();
  });
  auto config = std::make_shared<http::SessionConfig>();
  config->handler = [mux](http::ServerRequest& req, http::ResponseWriter& w) { return mux->Serve(req, w); };
  config->log = log;

  asio::io_context io(1);
  // Port 0 lets the system pick a free port, so the URL can only be built from the bound listener,
  // before that is moved into the server.
  asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto listener = http::ListenTCP(io.get_executor(), loopback, false, "localhost:0");
  if (!listener) return listener.error();
  std::string url = "http://" + (*listener)->Address();
  http::Server server(config);
  server.Add(std::move(*listener));
  // Spawned before the thread starts, because run returns at once when the loop has no work.
  base::Spawn(io.get_executor(), servePage(server, ctx, io), log, "html page server");
  // The server runs beside the browser opener, which may wait for a
  // browser that reads the page.
  std::thread loop([&io] { io.run(); });

  base::Error err;
  if (openBrowser) {
    err = OpenBrowser(url);
    // With no browser there may be no request to cancel ctx, and the join would wait on.
    if (err) ctx->Cancel();
  } else {
    std::printf("page url = %s\n", url.c_str());
    std::fflush(stdout);
  }
  // The thread uses io and server, which are locals, so it must end before they go.
  loop.join();
  return err;
}

}  // namespace web

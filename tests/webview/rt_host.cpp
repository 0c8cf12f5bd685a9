// A host for the live statistics page in the browser tests: an HTTP server
// on a loopback port of the system's choice with the "/rt" routes, polled
// every 200 ms. Says "listening on http://127.0.0.1:<port>" on standard
// error and serves until stopped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "base/spawn.h"
#include "http/server/server.h"
#include "web/view/manager.h"

int main() {
  namespace asio = boost::asio;
  auto vm = webview::NewViewManager(std::chrono::milliseconds(200), "rt", {}, true);
  if (!vm) {
    std::fprintf(stderr, "%s\n", vm.error().Message().c_str());
    return 1;
  }
  auto mux = std::make_shared<http::Mux>();
  (*vm)->RegisterRoutes(*mux);
  auto config = std::make_shared<http::SessionConfig>();
  config->handler = [mux](http::ServerRequest& req, http::ResponseWriter& w) { return mux->Serve(req, w); };
  config->log = base::log::Global();
  asio::io_context io(1);
  auto l = http::ListenTCP(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, false, "127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on http://%s\n", (*l)->Address().c_str());
  http::Server server(config);
  server.Add(std::move(*l));
  base::Spawn(io.get_executor(), server.Serve(base::Context::Background()), config->log, "rt host");
  io.run();
}

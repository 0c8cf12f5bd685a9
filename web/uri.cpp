#include "web/uri.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "http/client/dialer.h"
#include "http/client/http1_client.h"

namespace web {

namespace asio = boost::asio;

// A relative reference parses too, so "dir/a.txt" is told apart by has_scheme alone; text that
// does not parse, such as a path with a space, counts as having no scheme.
bool HasScheme(const std::string& text) {
  auto u = boost::urls::parse_uri_reference(text);
  return u && u->has_scheme();
}

namespace {

asio::awaitable<base::Result<Response>> get(base::ContextPtr ctx, http::HTTPClient& client, std::string url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return base::Errorf("parse %s: %s", url.c_str(), parsed.error().message().c_str());
  http::HTTPRequest req;
  req.url = *parsed;
  auto res = co_await client.Do(ctx, req, nullptr);
  if (!res) co_return res.error();
  Response out;
  out.status = (*res)->status;
  out.reason = (*res)->reason;
  auto body = co_await http::ReadBody(**res, static_cast<std::size_t>(kMaxBody));
  if (!body) {
    if (!base::IsError(body.error(), http::ErrBodyTooLarge)) co_return body.error();
    co_return base::Errorf("GET %s: the body is larger than %lld bytes", url.c_str(),
                           static_cast<long long>(kMaxBody));
  }
  out.body = std::move(*body);
  co_return out;
}

}  // namespace

base::Result<Response> Get(const std::string& url, base::Duration timeout, base::ContextPtr parent) {
  asio::io_context io;
  auto ctx = base::Context::WithTimeout(parent ? parent : base::Context::Background(), io.get_executor(), timeout);
  http::HTTPTransportConfig config;
  config.dial = [timeout](base::ContextPtr ctx, std::string network, std::string address,
                          const http::HTTPClientTrace* trace) {
    return http::DialTCP(std::move(ctx), std::move(network), std::move(address), std::nullopt, 0, timeout, trace);
  };
  auto tenRedirects = [](const http::HTTPRequest&, const std::vector<boost::urls::url>& via) {
    return via.size() >= 10 ? base::NewError("stopped after 10 redirects") : base::Error();
  };
  http::HTTPClient client(std::make_shared<http::HTTPTransport>(std::move(config)), tenRedirects);
  std::optional<base::Result<Response>> result;
  // The coroutine reaches its captures through this closure, so the lambda needs a name that lives
  // past io.run(); a temporary would be destroyed before the loop starts.
  auto run = [&]() -> asio::awaitable<void> { result = co_await get(ctx, client, url); };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        result = base::Errorf("GET %s: %s", url.c_str(), x.what());
      }
    }
    // Nothing may keep the private loop running: no idle connection, no
    // timer.
    client.CloseIdleConnections();
    ctx->Cancel();
  });
  io.run();
  if (!result) return base::Errorf("GET %s: no answer", url.c_str());
  return std::move(*result);
}

base::Result<std::unique_ptr<std::istream>> OpenURI(const std::string& uri, base::Duration timeout,
                                                    base::ContextPtr parent) {
  if (HasScheme(uri)) {
    auto r = Get(uri, timeout, std::move(parent));
    if (!r) return r.error();
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(r->body)));
  }
  auto f = std::make_unique<std::ifstream>(uri, std::ios::binary);
  // The stream itself gives no reason for a failed open, so the text comes from errno, which has
  // to be read before another call changes it.
  if (!f->is_open()) return base::Errorf("open %s: %s", uri.c_str(), std::strerror(errno));
  return std::unique_ptr<std::istream>(std::move(f));
}

}  // namespace web

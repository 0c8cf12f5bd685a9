// The request handlers of the HTTP speed-test server: the wrapper chain
// (request log, request limit, body size limit), the router with its static
// files, and the download, upload and record-fetch handlers. They see only
// ServerRequest and ResponseWriter; the connection code does the I/O.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "metrics/metric.h"
#include "tarvik/host_parameters.h"
#include "tarvik/http_types.h"
#include "ttlmap/ttlmap.h"

namespace tarvik {

// The finished download records of the process, kept kRecordLifetime under
// their GUID so that a client can fetch them once.
ttlmap::TTLMap<metrics::MetricPtr>& DownloadRecords();

// ---------------------------------------------------------------------------
// Routing

// Go's path.Clean for URL paths: "/" first, no "." or ".." elements, no
// double slashes; a trailing slash is kept (except that "" gives "/").
std::string CleanURLPath(std::string_view path);

// A router with exact patterns ("/ip") and subtree patterns ("/dir/", which
// also takes everything below). The longest matching pattern wins. A path
// that is not clean is redirected (301) to its clean form; a path whose
// subtree pattern exists only with a trailing slash ("/dir") is redirected
// to it; a path that nothing takes gets 404 "404 page not found".
class Mux {
 public:
  void Handle(std::string pattern, Handler handler);
  boost::asio::awaitable<void> Serve(ServerRequest& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* match(std::string_view path) const;
  bool hasPattern(std::string_view pattern) const;

  std::vector<Route> routes_;
};

// A 301 (or other) redirect to location, with the query of the request kept
// and a short HTML body for GET.
boost::asio::awaitable<void> Redirect(ServerRequest& req, ResponseWriter& w, std::string location,
                                      int status);

// The static files under directory: GET and HEAD of the request path taken
// relative to the directory after prefix has been removed. Paths are cleaned
// so that none leaves the directory; a directory gives its index.html or a
// listing; content types come from the file extension.
Handler FileServer(std::string directory, std::string prefix);

// A request whose body delivers at most limit bytes; the read that would go
// beyond fails with ErrBodyTooLarge (and every read after it).
class LimitedBodyRequest : public ServerRequest {
 public:
  LimitedBodyRequest(ServerRequest& inner, int64_t limit);
  boost::asio::awaitable<base::Result<size_t>> ReadBody(std::span<char> buf) override;
  base::Error SetReadDeadline(base::Clock::time_point deadline) override {
    return inner_.SetReadDeadline(deadline);
  }
  // True once a read went past the limit.
  bool Exceeded() const { return err_ == ErrBodyTooLarge; }

 private:
  ServerRequest& inner_;
  int64_t remaining_;
  base::Error err_;
};

// ---------------------------------------------------------------------------
// Transfer records and their replies

// Applies the rate parameter of req to m (Tick) and starts its sampling on
// the calling coroutine's executor; the returned handle (null without
// sampling) ends it. A refusal (HTTPError 400) is returned without a reply:
// the caller answers it (the download adds a line to it).
boost::asio::awaitable<base::Result<std::shared_ptr<metrics::Ticker>>> ParseRate(
    const ServerRequest& req, metrics::Metric& m, const base::log::Logger& serverLog);

// Writes m as its tab-indented JSON transfer record ("application/json").
boost::asio::awaitable<base::Error> SendMetric(ResponseWriter& w, const metrics::Metric& m);

// ---------------------------------------------------------------------------
// The speed-test server's handler

// Built once per server; it must outlive every handler it hands out.
// Counts events and lets one of them through per period: Add returns the
// number counted since the last event let through (this one included), or
// 0 while the period since then has not passed.
class EveryPeriod {
 public:
  explicit EveryPeriod(base::Duration period = std::chrono::seconds(1)) : period_(period) {}
  int64_t Add(base::Clock::time_point now);

 private:
  std::mutex mu_;
  base::Duration period_;
  std::optional<base::Clock::time_point> last_;
  int64_t count_ = 0;
};

class SpeedTestHandler {
 public:
  // cancel starts the server's shutdown; it may be called several times.
  SpeedTestHandler(const HostParameters& params, base::log::Logger serverLogger,
                   std::function<void()> cancel);
  SpeedTestHandler(const SpeedTestHandler&) = delete;
  SpeedTestHandler& operator=(const SpeedTestHandler&) = delete;

  // The whole chain: request log, request limit, body size limit, router.
  Handler Chain();
  // The router, for hosts that add routes of their own (before serving).
  Mux& Router() { return mux_; }

  // The two halves of the request limit. OnRequestStart counts the request
  // and says whether it may go on.
  bool OnRequestStart();
  void OnRequestEnd();
  int64_t TotalRequests() const;

  boost::asio::awaitable<void> rootHandler(ResponseWriter& w, ServerRequest& req);
  boost::asio::awaitable<void> LandingPage(ResponseWriter& w, ServerRequest& req);
  boost::asio::awaitable<void> StreamBytes(ResponseWriter& w, ServerRequest& req, std::string size,
                                           std::string extension);
  boost::asio::awaitable<void> Upload(ResponseWriter& w, ServerRequest& req);
  boost::asio::awaitable<void> SendCachedMetrics(ResponseWriter& w, std::string guid);

 private:
  boost::asio::awaitable<void> logRequest(ServerRequest& req, ResponseWriter& w);
  boost::asio::awaitable<void> limitRequests(ServerRequest& req, ResponseWriter& w);
  boost::asio::awaitable<void> limitBody(ServerRequest& req, ResponseWriter& w);

  HostParameters params_;
  base::log::Logger log_;
  std::function<void()> cancel_;
  Mux mux_;

  mutable std::mutex mu_;
  int64_t totalRequests_ = 0;
  EveryPeriod recordDrops_;
};

}  // namespace tarvik

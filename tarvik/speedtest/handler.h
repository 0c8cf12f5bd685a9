// The request handlers of the HTTP speed-test server: the wrapper chain
// (request log, request limit, body size limit), the router with its static
// files, and the download, upload and record-fetch handlers. They see only
// ServerRequest and ResponseWriter; the connection code does the I/O.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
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
#include "tarvik/jobs/host_parameters.h"
#include "http/server/files.h"
#include "http/server/router.h"
#include "http/common/types.h"
#include "ttlmap/ttlmap.h"

namespace tarvik {

// The record of a download the server sent, with the facts that name it:
// its texts (the record's Target and Command) are written from them only
// when the record is fetched or logged, not for every small download.
class DownloadRecord : public metrics::Metric {
 public:
  struct Names {
    std::string size;  // as the path asked for it
    std::string method, path;
    network::AddrPort remote;
    int64_t chunk = 0;
    int64_t bytes = 0;  // the size planned
  };
  explicit DownloadRecord(std::string guid, Names names);
  // Writes the texts into the record (once).
  void Name();

 private:
  Names names_;
  std::once_flag named_;
};

// The finished download records of the process, kept kRecordLifetime under
// their GUID so that a client can fetch them once.
ttlmap::TTLMap<std::shared_ptr<DownloadRecord>>& DownloadRecords();

// ---------------------------------------------------------------------------
// Transfer records and their replies

// Applies the rate parameter of req to m (Tick) and starts its sampling on
// ex (the calling coroutine's executor); the returned handle (null without
// sampling) ends it. A refusal (HTTPError 400) is returned without a reply:
// the caller answers it (the download adds a line to it).
base::Result<std::shared_ptr<metrics::Ticker>> ParseRate(const http::ServerRequest& req, metrics::Metric& m,
                                                         const base::log::Logger& serverLog,
                                                         const boost::asio::any_io_executor& ex);

// Writes m as its tab-indented JSON transfer record ("application/json").
boost::asio::awaitable<base::Error> SendMetric(http::ResponseWriter& w, const metrics::Metric& m);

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
  http::Handler Chain();
  // The router, for hosts that add routes of their own (before serving).
  http::Mux& Router() { return mux_; }

  // The two halves of the request limit. OnRequestStart counts the request
  // and says whether it may go on.
  bool OnRequestStart();
  void OnRequestEnd();
  int64_t TotalRequests() const;

  boost::asio::awaitable<void> rootHandler(http::ResponseWriter& w, http::ServerRequest& req);
  boost::asio::awaitable<void> LandingPage(http::ResponseWriter& w, http::ServerRequest& req);
  boost::asio::awaitable<void> StreamBytes(http::ResponseWriter& w, http::ServerRequest& req, std::string size,
                                           std::string extension);
  boost::asio::awaitable<void> Upload(http::ResponseWriter& w, http::ServerRequest& req);
  // The responsiveness test configuration on the request's Host (400 when
  // Host is missing, repeated or not a plain authority).
  boost::asio::awaitable<void> Configuration(http::ResponseWriter& w, http::ServerRequest& req);
  // The record of a download, sent and taken out of the map (kept there
  // with keep: the head of a fetch).
  boost::asio::awaitable<void> SendCachedMetrics(http::ResponseWriter& w, std::string guid, bool keep = false);

 private:
  // Every request: counted against the request limit (429 past it), its
  // body bounded, routed, and logged with its time. One coroutine, as
  // every request goes through it.
  boost::asio::awaitable<void> serveRequest(http::ServerRequest& req, http::ResponseWriter& w);
  // /metrics with -metrics: the counters in Prometheus's text format.
  boost::asio::awaitable<void> serveMetrics(http::ServerRequest& req, http::ResponseWriter& w);

  HostParameters params_;
  base::log::Logger log_;
  std::function<void()> cancel_;
  http::Mux mux_;

  // Counted by every loop at once: no lock for it.
  std::atomic<int64_t> totalRequests_{0};
  EveryPeriod recordDrops_;
};

}  // namespace tarvik

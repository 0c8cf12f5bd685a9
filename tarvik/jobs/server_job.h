// What every server-like job (HTTP server, layer-4 server) has in common:
// its settings and, once it listens, the URL by which a client of the same
// run names it (tarvik://<id>/...).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/waitgroup.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/jobs/job.h"

namespace tarvik {

class ServerJob : public JobData {
 public:
  ServerJob(HostParameters params, JobList* list) : params_(std::move(params)) { setJobList(list); }

  HostParameters& Parameters() { return params_; }
  const HostParameters& Parameters() const { return params_; }
  bool IsInfinite() const override { return true; }
  // scheme://address once listening; none before. Read by client set-up on
  // another task than the server's.
  std::optional<std::string> GetURL() const {
    std::lock_guard l(urlMu_);
    return url_;
  }
  // Ends the running server (its request limit, or anyone else), from any
  // thread.
  void Cancel();

 protected:
  // The context of one Run: ended by Cancel, and after RunDuration when
  // one is set ("server will shutdown in: %v"); endRun releases it.
  base::ContextPtr beginRun(const base::ContextPtr& parent, const boost::asio::any_io_executor& ex);
  void endRun();

  void setURL(std::optional<std::string> url) {
    std::lock_guard l(urlMu_);
    url_ = std::move(url);
  }

  HostParameters params_;

 private:
  mutable std::mutex urlMu_;  // url_, runCtx_
  std::optional<std::string> url_;
  base::ContextPtr runCtx_;
};

// The listening address "host:port" of a server job (brackets around IPv6,
// an empty host for every address of the IP version) as an address and a
// port. Errors read "listen <network> <addr>: <reason>".
struct ListenAddress {
  boost::asio::ip::address ip;
  uint16_t port = 0;
};
base::Result<ListenAddress> ParseListenAddress(const std::string& network, const std::string& addr, int version);

// Signals the runner's wait group once: when the server listens, or on the
// way out of a Run that failed before.
struct Readiness {
  base::WaitGroup& wg;
  bool done = false;
  void Signal() {
    if (!done) wg.Done();
    done = true;
  }
  ~Readiness() { Signal(); }
};

}  // namespace tarvik

// The HTTP speed-test server job.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/tls.h"
#include "http/server.h"
#include "tarvik/host_parameters.h"
#include "tarvik/server_job.h"

namespace boost::asio::ssl {
class context;
}

namespace tarvik {

class JobHTTPServer : public ServerJob {
 public:
  JobHTTPServer(HostParameters params, JobList* list) : ServerJob(std::move(params), list) {}

  // "server <host>:<port> (IP version: <n>)".
  std::string GetTarget() const override;
  // Short with the global log level at warning or quieter, detailed
  // otherwise.
  std::string GoString() const override;
  // "HTTP SERVER <id>".
  std::string PrintString(bool a, bool b) const override;
  base::Error Init(const Options& opts) override;
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready,
                                        Options opts) override;

 private:
  class SpeedTest;

  // Opens the listener and logs the URL it gives.
  base::Result<std::unique_ptr<http::Listener>> listen(boost::asio::any_io_executor ex);
  // -http3: HTTP/3 on a UDP port and HTTPS (HTTP/1.1 and HTTP/2) on the TCP
  // port of the same number.
  base::Result<std::vector<std::unique_ptr<http::Listener>>> listenHTTP3(boost::asio::any_io_executor ex);

  mutable std::mutex mu_;  // runCtx_
  std::string addr_;  // host:port given to the listener
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<crypto::TLSConfig> tlsConfig_;  // for QUIC, which takes PEM texts
  std::shared_ptr<metrics::Metric> wm_;
  std::shared_ptr<SpeedTest> handler_;
  base::ContextPtr runCtx_;  // cancelled by the request limit
};

}  // namespace tarvik

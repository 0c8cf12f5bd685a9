// The HTTP speed-test server job.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tls/tls.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/jobs/server_job.h"

namespace boost::asio::ssl {
class context;
}

namespace tarvik {

class APIHost;

class JobHTTPServer : public ServerJob {
 public:
  JobHTTPServer(HostParameters params, JobList* list);
  ~JobHTTPServer() override;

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

  // The request router once Init has built it (null before): the API and
  // UI hosts add their routes to it before the server runs.
  http::Mux* Mux();
  // The address given to the listener ("host:port", "[v6]:port", ":port"
  // for all addresses), once Init has resolved it.
  const std::string& ListenAddr() const { return addr_; }
  // Set by the API and UI hosts: called once the server listens, with the
  // server's context; its error ends Run ("RunHook failed: %w").
  std::function<base::Error(base::ContextPtr)> RunHook;

 private:
  class SpeedTest;

  // Opens the listener and logs the URL it gives.
  base::Result<std::unique_ptr<http::Listener>> listen(boost::asio::any_io_executor ex);
  // -http3: HTTP/3 on a UDP port and HTTPS (HTTP/1.1 and HTTP/2) on the TCP
  // port of the same number.
  base::Result<std::vector<std::unique_ptr<http::Listener>>> listenHTTP3(boost::asio::any_io_executor ex);

  std::string addr_;  // host:port given to the listener
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<crypto::TLSConfig> tlsConfig_;  // for QUIC, which takes PEM texts
  std::shared_ptr<metrics::Metric> wm_;
  std::shared_ptr<SpeedTest> handler_;
  std::unique_ptr<APIHost> api_;  // -api
};

}  // namespace tarvik

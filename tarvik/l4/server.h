// The layer-4 (TCP, TLS, QUIC) speed-test server job: every TCP
// connection, and every QUIC stream, is one exchange of the layer-4
// protocol (l4_message.h): one request, then the payload the request asks
// for, counted in a record of its own and written to the log.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tls/tls.h"
#include "quic/connection.h"
#include "tarvik/jobs/host_parameters.h"
#include "tarvik/l4/conn.h"
#include "tarvik/jobs/server_job.h"

namespace tarvik {

class L4Server : public ServerJob {
 public:
  L4Server(HostParameters params, JobList* list) : ServerJob(std::move(params), list) {}

  // "<protocol> server <host>:<port> (IP version: <n>)".
  std::string GetTarget() const override;
  std::string GoString() const override;
  // "<protocol> server <id>".
  std::string PrintString(bool a, bool b) const override;
  base::Error Init(const Options& opts) override;
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready,
                                        Options opts) override;

  // Accepted TCP or QUIC connections so far.
  uint64_t TotalRequests() const { return totalRequests_; }

  // What one exchange needs from its server, shared by the exchanges so
  // that those still running when the job is gone keep it.
  struct Exchange {
    base::log::Logger log;
    L4Protocol protocol = L4Protocol::TCP;
    std::string target;    // GetTarget()
    base::Duration maxDuration{};
  };

  // One exchange on conn, which is closed on every way out.
  static boost::asio::awaitable<void> handleConnection(std::shared_ptr<const Exchange> x, L4ConnPtr conn);

 private:
  using Ready = Readiness;
  // TCP and TLS: listening and accepting.
  boost::asio::awaitable<base::Error> ServeTCP(base::ContextPtr ctx, std::string network, Ready& ready);
  // Both QUIC engines: listening, accepting, and the per-connection stream
  // loop of the engine.
  boost::asio::awaitable<base::Error> ServeQUIC(base::ContextPtr ctx, std::string network, Ready& ready);
  static boost::asio::awaitable<void> handleQUICStream(std::shared_ptr<const Exchange> x,
                                                       std::shared_ptr<quic::Connection> conn);
  static boost::asio::awaitable<void> handleQUIC2Streams(std::shared_ptr<const Exchange> x, base::ContextPtr ctx,
                                                         std::shared_ptr<quic::Connection> conn);
  // The accept loop of one of the endpoints (one per event loop), on its
  // loop; the first error of them all is kept in ended.
  struct AcceptsEnded;
  boost::asio::awaitable<void> acceptQUIC(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const Exchange> x,
                                          base::ContextPtr ctx, bool quic2, std::shared_ptr<AcceptsEnded> ended);

  // Runs the accept task until ctx ends (then close stops it) or it fails
  // by itself; its error is the result. name: "L4 server", "L4 QUIC server"...
  using AcceptLoop = std::function<boost::asio::awaitable<base::Error>(const std::atomic<bool>& running)>;
  boost::asio::awaitable<base::Error> acceptUntilDone(base::ContextPtr ctx, AcceptLoop accept,
                                                      std::function<void()> close, const std::string& name);

  std::atomic<uint64_t> totalRequests_{0};
  std::string addr_;  // host:port, [host]:port
  std::optional<crypto::TLSConfig> tlsConfig_;
  std::optional<L4Protocol> protocol_;  // none for a protocol without a layer-4 transport
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace tarvik

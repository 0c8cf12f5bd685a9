// The HTTP/3 side of a client job's set-up: the QUIC settings its
// connections share with the layer-4 QUIC2 client, the tracer that feeds
// the job's record from each connection, and the transport whose
// connections leave from one UDP socket per job.

#include "base/log.h"
#include "http/client/dialer.h"
#include "http/client/http3_client.h"
#include "metrics/metric.h"
#include "network/network.h"
#include "quic/engines.h"
#include "tarvik/client/job.h"
#include "tarvik/cli/logging.h"
#include "tarvik/jobs/congestion.h"

namespace tarvik {

namespace {

namespace asio = boost::asio;

// The record's view of one QUIC connection: its addresses and route when
// it starts, then the smoothed round-trip time as the congestion
// controller updates it, and the key updates in the trace.
class quicConnectionRecorder final : public quic::Tracer {
 public:
  explicit quicConnectionRecorder(std::shared_ptr<metrics::Metric> m) : m_(std::move(m)) {}

  // The local address is the record's source, and the route is the one
  // towards the peer, as the connection-obtained event of a request sets
  // them (which replaces them moments later for HTTP/3).
  void Started(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) override {
    auto route = network::GetRouteFromAddrPort(
        http::EndpointText(asio::ip::tcp::endpoint(remote.address(), remote.port())));
    m_->SetRoute(network::AddrPortFromSockaddr(local.data()), route);
  }
  void MetricsUpdated(const quic::ConnectionStats& s) override {
    m_->SetLatency(std::chrono::duration_cast<base::Duration>(s.smoothedRTT));
    m_->Logger().Trace().Msgf("QUIC: rtt = %lld - window=%llu bif=%llu pif=%llu",
                              static_cast<long long>(s.minRTT.count()), static_cast<unsigned long long>(s.cwnd),
                              static_cast<unsigned long long>(s.bytesInFlight),
                              static_cast<unsigned long long>(s.packetsInFlight));
  }
  void KeyUpdated(uint64_t phase) override {
    m_->Logger().Trace().Msgf("key phase: %llu", static_cast<unsigned long long>(phase));
  }

 private:
  std::shared_ptr<metrics::Metric> m_;
};

}  // namespace

quic::Config JobClient::quic2Init() const {
  quic::Config c = quic::EngineConfig(quic::Engine::Second);
  // At trace level every connection also writes its qlog file; the
  // record's tracer runs at every level.
  c.QlogDir = QlogDir();
  c.NewTracer = [m = wm_](bool) -> std::shared_ptr<quic::Tracer> {
    if (!m) return nullptr;
    return std::make_shared<quicConnectionRecorder>(m);
  };
  if (MTU != 0) c.MaxUDPPayloadSize = MTU;
  ChooseQUICCongestion(c, Congestion);
  if (tlsConfig_) c.TLS = *tlsConfig_;
  return c;
}

base::Result<std::shared_ptr<http::RoundTripper>> JobClient::newHTTP3Transport(std::function<base::Error()>& closer) {
  http::H3TransportConfig cfg;
  cfg.quic = quic2Init();
  // The pre-dial: the job's name lookup, IP version and local address
  // choices (the -a port is not used for UDP), with the lookup and connect
  // events of the request; the QUIC socket itself is the transport's.
  cfg.resolve = [this](base::ContextPtr ctx, std::string address,
                       const http::HTTPClientTrace* trace) -> asio::awaitable<base::Result<asio::ip::udp::endpoint>> {
    auto logger = Logger();
    logger.Debug().Msgf("HTTP3 pre dialing %s ", address.c_str());
    std::string net = "udp";
    if (IPVersion == 4 || IPVersion == 6) net += std::to_string(IPVersion);
    logger.Debug().Msgf("DialContext %s %s %d (%s)", net.c_str(), address.c_str(), static_cast<int>(IPVersion),
                        localAddr_ ? localAddr_->String().c_str() : "<nil>");
    auto remote = co_await http::DialUDP(std::move(ctx), net, dialAddress(address), localAddr_, trace);
    if (!remote.ok()) co_return base::Wrapf(remote.error(), "htt3 Dial failed: %w");
    logger.Debug().Msgf("HTTP3 dialing %s -> %s", address.c_str(),
                        http::EndpointText(asio::ip::tcp::endpoint(remote->address(), remote->port())).c_str());
    co_return *remote;
  };
  auto t = std::make_shared<http::H3Transport>(std::move(cfg));
  closer = [t] { return t->Close(); };
  return std::shared_ptr<http::RoundTripper>(t);
}

}  // namespace tarvik

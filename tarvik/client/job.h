// The client job of `get`, `put` and `post`: its settings as the command
// line gave them, and the texts by which it describes itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/url/url.hpp>
#include <functional>
#include <map>
#include <vector>

#include "base/duration.h"
#include "tls/tls.h"
#include "http/client/roundtrip.h"
#include "metrics/outcome.h"
#include "network/addr.h"
#include "network/network.h"
#include "pacing/pacing.h"
#include "quic/config.h"
#include "tarvik/jobs/job.h"

namespace quic {
class Endpoint;
struct Config;
}  // namespace quic

namespace tarvik {

class L4Conn;
enum class L4Protocol;

// A target URL with the tarvik scheme ("tarvik://s1/10M") turned into the
// URL of the server job it names, with the same path, query and fragment;
// other URLs come back as they are.
base::Result<boost::urls::url> ResolveSchemes(const std::map<std::string, std::shared_ptr<Job>>& jobs,
                                              std::string_view target);

// Facts and timestamps of the latest request of a client job.
struct roundTripTrace {
  bool tls = false;          // the latest TLS handshake succeeded
  base::Time start;          // start of the latest lookup (or connect)
  base::Time dnsDone;        // end of the latest lookup
  base::Time tlsStart;       // start of the latest TLS handshake
  base::Time tlsDone;        // end of the latest successful TLS handshake
  base::Time connectStart;   // start of the latest connect
  base::Time connectDone;    // end of the latest connect
  base::Time gotConn;        // the latest request obtained its connection
  base::Time responseStart;  // first byte of the latest response
  base::Time end;            // the latest request returned
  http::HTTPConnInfo ConnInfo;     // the connection of the latest request
  http::HTTPDNSInfo DNSInfo;       // the latest lookup
  bool TLSDone = false;      // a TLS handshake completed at least once
  http::HTTPTLSState TLS;          // the latest successful handshake
};

// Uploads hand the transport pieces of this size.
constexpr int64_t kUploadStep = 262144;

// Redirects a request follows at most, as browsers do; one more fails the
// transfer with "stopped after 30 redirects".
constexpr std::size_t kMaxRedirects = 30;

class JobClient : public JobData {
 public:
  JobClient() = default;
  JobClient(std::string command, JobList* list) : Command(std::move(command)) {
    setJobList(list);
  }

  std::string Command;        // "GET", "PUT" or "POST"
  std::string Protocol;       // upper-cased -P; set-up replaces it from the scheme
  int32_t Instance = 0;       // 1..n with n >= 2 instances, else 0
  uint32_t Repeat = 1;        // loops (-r)
  network::IPVersion IPVersion{};
  std::string Host;           // -a: local address, port or interface
  std::string Target;         // the target URL as given
  base::Duration Timeout{};   // 0 until set-up applies the default
  base::Duration DialTimeout{};
  std::string UserAgent;
  std::string ContentType;    // empty for get
  int64_t ContentSize = 0;    // -size bytes, 0 when not given
  bool SkipTLSCheck = false;
  bool UseTLSSelfConfig = false;
  base::Duration Delay{};     // wait before the first loop (-w)
  std::optional<pacing::Schedule> Schedule;  // none: not paced
  int32_t HTTPVersion = 0;    // 0 any, 1 (HTTP/1.1), 2, 3
  bool H2C = false;
  uint16_t MTU = 0;           // initial QUIC packet size, 0 for the default
  bool Latency = false;       // probe the latency beside the transfer (-latency)
  std::string Congestion;     // -cc: the controller of its connections; empty: the default

  // "%s client {Method: ..., http:%s[,size: %d (%sB)]}".
  std::string CommandString() const;

  std::string GetTarget() const override { return Target; }
  // "<Protocol> <Command> <Target>" when the global log level is above
  // info, CommandString otherwise.
  std::string GoString() const override;
  // "get [-n i ][-http2 ]<url>" or "put ... <url> <size>B", then the result
  // suffix of the metric; with origin and a redirect, " from <Target>".
  std::string PrintString(bool origin, bool instance) const override;
  bool IsInfinite() const override { return false; }

  base::Error Init(const Options& opts) override;
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready,
                                        Options opts) override;
  // Releases what the transports keep open.
  base::Error Close();
  base::Error HTTPInit();
  // The QUIC settings of the second engine that HTTP/3 and the layer-4
  // QUIC2 client share.
  quic::Config quic2Init() const;
  boost::asio::awaitable<RunResult> HTTPRun(base::ContextPtr ctx, Options opts);
  // The layer-4 client (tcp://, quic://, quic2:// targets): "TCP" (TLS with
  // a TLS configuration), "QUIC" and "QUIC2" choose its transport; any
  // other protocol fails with "protocol %s not supported".
  base::Error L4Init();
  // One exchange: dial, request, payload, the record.
  boost::asio::awaitable<RunResult> L4Run(base::ContextPtr ctx, Options opts);

  // The job's transfer record; none before set-up.
  std::shared_ptr<metrics::Metric> Metric() const { return wm_; }
  void SetMetric(std::shared_ptr<metrics::Metric> m) { wm_ = std::move(m); }
  const boost::urls::url& TargetURL() const { return targetURL_; }
  const std::string& FinalTarget() const { return finalTarget_; }
  void SetFinalTarget(std::string url) { finalTarget_ = std::move(url); }
  int32_t NumRedirect() const { return numRedirect_; }
  void SetNumRedirect(int32_t n) { numRedirect_ = n; }
  roundTripTrace& Trace() { return tr_; }
  const roundTripTrace& Trace() const { return tr_; }

  // A round-tripper of the job's HTTP version with connections of its own;
  // closer receives what must be closed when it is no longer used. Every
  // one shares the job's TLS settings, made once.
  base::Result<std::shared_ptr<http::RoundTripper>> NewTransport(std::function<base::Error()>& closer);
  // The client of set-up's transport, which follows redirects.
  const std::shared_ptr<http::HTTPClient>& Client() const { return client_; }
  // Connections go to this host instead of the URL's (its port is kept);
  // the URL's host still names the server to TLS and HTTP.
  void SetDialHost(std::string host) { dialHost_ = std::move(host); }

 protected:
  // Set-up makes the TLS context that every transport shares even without
  // TLS options, for jobs that open many connections.
  bool shareTLS_ = false;

 private:
  boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> dialContext(
      base::ContextPtr ctx, std::string network, std::string address, const http::HTTPClientTrace* trace);
  http::HTTPClientTrace makeTrace();
  // The "host:port" a connection dials: the dial host's when one is set.
  std::string dialAddress(const std::string& address) const;
  // HTTP/3: its connections leave from one UDP socket, which closer closes.
  base::Result<std::shared_ptr<http::RoundTripper>> newHTTP3Transport(std::function<base::Error()>& closer);
  // The steps of one loop of the transfer: send the request (the upload on
  // the way) and take the answer's head; say how a failed request ended;
  // note the connection's facts; log them; take the answer (its status, its
  // body); close the loop's record, true when no further loop may run.
  boost::asio::awaitable<std::pair<base::Error, std::unique_ptr<http::HTTPResponse>>> sendLoop(
      base::ContextPtr reqCtx, uint32_t i, const http::HTTPClientTrace& trace);
  // How a loop whose request failed with err ended (complete without one).
  metrics::Ending requestEnding(const base::Error& err);
  void recordConnection();
  void logLoopFacts(uint32_t i);
  boost::asio::awaitable<metrics::Ending> takeResponse(base::ContextPtr reqCtx, http::HTTPResponse& res,
                                            std::vector<char>& buffer);
  bool closeLoop(const metrics::Ending& ending, bool invalid, int64_t& sentSum);
  // The record's final figures, its log line and the job's result.
  RunResult finishRun(int64_t sentSum);
  // Copies a 200 answer's body into the record; says how it ended.
  boost::asio::awaitable<metrics::Ending> download(base::ContextPtr ctx, http::HTTPResponse& res, std::vector<char>& buffer);

  // The layer-4 connection to the target (TCP, TLS or a QUIC stream).
  boost::asio::awaitable<base::Result<std::shared_ptr<L4Conn>>> l4Dial(base::ContextPtr ctx);
  boost::asio::awaitable<base::Result<std::shared_ptr<L4Conn>>> l4DialQUIC(base::ContextPtr ctx);

  std::optional<network::IPAddr> localAddr_;  // resolved from Host at set-up
  uint16_t localPort_ = 0;                    // the port of -a
  std::optional<crypto::TLSConfig> tlsConfig_;
  std::shared_ptr<boost::asio::ssl::context> tlsContext_;  // made from tlsConfig_ by the first transport
  std::string dialHost_;
  boost::urls::url targetURL_;
  std::shared_ptr<http::RoundTripper> transport_;
  std::shared_ptr<http::HTTPClient> client_;
  std::optional<http::HTTPRequest> req_;
  std::function<base::Error()> closer_;
  std::shared_ptr<quic::Endpoint> quicEndpoint_;  // the layer-4 QUIC socket, made by the first dial
  bool http_ = true;     // an HTTP transfer, else a layer-4 one: chosen at set-up from the scheme
  bool upload_ = false;  // PUT or POST: the job sends the payload
  L4Protocol l4Protocol_{};                       // the layer-4 transport, chosen at set-up
  roundTripTrace tr_;
  base::Time runStart_;
  // A request of this run obtained a connection. The trace hooks run on the
  // job's own event loop, like the loop that reads it.
  bool gotConn_ = false;
  int32_t numRedirect_ = 0;
  std::string finalTarget_;  // resolved target, then the latest redirect
  std::shared_ptr<metrics::Metric> wm_;
};

}  // namespace tarvik

// The server's counters for Prometheus (-metrics): transfers and their
// bytes by protocol and direction, request durations, refused requests,
// live connections, served as /metrics in the text exposition format.
//
// Counting is always on and costs a few relaxed additions per request:
// each event-loop thread adds into a shard of its own (no lock, no shared
// cache line between loops, no allocation); a scrape sums the shards.
// Every label value comes from the fixed sets below, so what a client
// sends never makes a series.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "metrics/outcome.h"

namespace tarvik {

// The protocols a server transfer runs over: "http1", "h2", "h3" for the
// HTTP server, "tcp", "tls", "quic", "quic2" for the layer-4 one.
enum class WireProtocol { HTTP1, H2, H3, TCP, TLS, QUIC, QUIC2 };
inline constexpr int kWireProtocols = 7;
std::string_view WireProtocolName(WireProtocol p);
// The HTTP server's word for a request's protocol text ("HTTP/2.0": h2).
WireProtocol WireProtocolOfHTTP(std::string_view proto);

// tx: the server sends (a download), rx: it receives (an upload).
enum class Direction { Tx, Rx };

// Why a request was refused.
enum class Refusal {
  RequestLimit,  // -n: the server's count of requests is reached (429)
  SizeLimit,     // over -s, the largest response or body (413)
  BadInput,      // a malformed request: size, query value, header (400)
  NotFound,      // no such path or record (404)
  Method,        // a method the path does not take (405)
  Other,         // any other 4xx or 5xx answer of the handler
};
inline constexpr int kRefusals = 6;
std::string_view RefusalName(Refusal r);
// The refusal an error reply's status stands for.
Refusal RefusalOfStatus(int status);

// The counting, from any thread.
void CountTransferStart(WireProtocol p, Direction d);
void CountTransferEnd(WireProtocol p, Direction d, metrics::Outcome o, int64_t bytes);
void CountRequest(WireProtocol p, base::Duration took);
void CountRefusal(Refusal r);
// Layer-4 connections open now (the HTTP sessions count themselves).
void CountL4Connection(WireProtocol p, int delta);

// The /metrics body: every family, each with HELP and TYPE, and the
// process collector's figures. Its size is fixed by the sets above.
std::string MetricsText();

inline constexpr std::string_view kMetricsPath = "/metrics";

}  // namespace tarvik

/*
 * Keeps the server's counters and renders them as Prometheus text. The Count functions add to a
 * shard picked once per thread, using relaxed atomics, and MetricsText walks all shards and adds
 * them up for each series. Enum values serve directly as array indexes and as positions in the
 * name tables, so enums, sizes and names have to change together. Open HTTP sessions come from a
 * gauge kept elsewhere, open layer-4 connections from the shards. Since nothing is locked, a
 * scrape during traffic isn't one exact moment: it may see a transfer's end but not yet its bytes.
 */
#include "tarvik/speedtest/server_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "http/server/session_gauge.h"
#include "metrics/exposition.h"

namespace tarvik {

namespace {

// Must match the number of Direction values, which index the arrays below.
constexpr int kDirections = 2;
constexpr int kEndings = 3;  // complete, cut, failed
// The HTTP protocols come first: only they have requests.
constexpr int kHTTPProtocols = 3;

// Upper bounds of the request duration buckets, in seconds and in
// nanoseconds for the comparison on the request's path.
constexpr std::array<double, 16> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,   0.5,   1,      2.5,   5,     10,    30,    60};
// Derived from kBounds at compile time so the two lists can't drift apart. Adding 0.5 rounds to
// the nearest integer, since 0.0005 * 1e9 need not be exactly 500000 in binary floating point.
constexpr std::array<int64_t, 16> kBoundsNs = [] {
  std::array<int64_t, 16> ns{};
  for (size_t i = 0; i < kBounds.size(); ++i) ns[i] = static_cast<int64_t>(kBounds[i] * 1e9 + 0.5);
  return ns;
}();
// One more than the bounds, 17 in all: the last bucket takes requests longer than 60 s.
constexpr int kBuckets = static_cast<int>(kBounds.size()) + 1;

using Counter = std::atomic<uint64_t>;

// One thread's counts, on cache lines of its own.
struct alignas(64) Shard {
  Counter started[kWireProtocols][kDirections]{};
  Counter ended[kWireProtocols][kDirections][kEndings]{};
  Counter bytes[kWireProtocols][kDirections]{};
  // Each request is counted in one bucket only; these are not running totals.
  Counter requests[kHTTPProtocols][kBuckets]{};
  Counter requestNs[kHTTPProtocols]{};
  Counter refused[kRefusals]{};
  // Signed because a connection may be opened on one thread and closed on another: +1 in one shard
  // and -1 in a second are both right, and only the sum over the shards has a meaning.
  std::atomic<int64_t> l4Connections[kWireProtocols]{};
};

// More shards than loops: threads beyond them share, still correctly.
constexpr unsigned kShards = 64;
Shard shards[kShards];
std::atomic<unsigned> nextShard{0};

Shard& mine() {
  // The number is drawn on a thread's first call and the reference then stays for the thread's
  // life. The 65th thread draws 64, and 64 % 64 puts it on shard 0 beside the first; the additions
  // are atomic, so sharing costs speed and not counts.
  thread_local Shard& s = shards[nextShard.fetch_add(1, std::memory_order_relaxed) % kShards];
  return s;
}

// Relaxed order is enough, as no other data is published through a counter.
void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

template <class Pick>
uint64_t sum(Pick pick) {
  uint64_t total = 0;
  for (auto& s : shards) total += pick(s).load(std::memory_order_relaxed);
  return total;
}

int endingIndex(metrics::Outcome o) {
  switch (o) {
    case metrics::Outcome::Complete: return 0;
    case metrics::Outcome::Cut: return 1;
    case metrics::Outcome::Failed: return 2;
  }
  // Reached only by a value outside the enum, which is counted as failed.
  return 2;
}

// The order is that of endingIndex; changing one without the other would swap the outcomes in the
// output.
constexpr std::array<std::string_view, kEndings> kEndingNames{"completed", "cut", "failed"};
constexpr std::array<std::string_view, kDirections> kDirectionNames{"tx", "rx"};

// Gives text such as protocol="h2",direction="tx". Values are not escaped, which works because the
// callers pass only the fixed names of this module.
std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back(',');
    out.append(k).append("=\"").append(v).append("\"");
  }
  return out;
}

// The process's figures cost a few /proc reads, the count of open
// descriptors a directory walk under a kernel lock shared by every loop:
// each loop reads them at most every 100 ms, however often it is scraped.
const metrics::ProcessFacts& processFacts() {
  thread_local metrics::ProcessFacts facts;
  thread_local base::Clock::time_point read{};
  auto now = base::Clock::now();
  // A zero time marks a thread that has not read yet. The test is needed because a clock still
  // near its epoch would otherwise pass for a recent read and return empty facts.
  if (read == base::Clock::time_point{} || now - read >= std::chrono::milliseconds(100)) {
    facts = metrics::ReadProcessFacts();
    read = now;
  }
  return facts;
}

}  // namespace

std::string_view WireProtocolName(WireProtocol p) {
  // Listed in the order of the enum, which is the index; there is no range check.
  static constexpr std::array<std::string_view, kWireProtocols> names{"http1", "h2", "h3", "tcp",
                                                                      "tls",   "quic", "quic2"};
  return names[static_cast<int>(p)];
}

WireProtocol WireProtocolOfHTTP(std::string_view proto) {
  if (proto == "HTTP/2.0") return WireProtocol::H2;
  if (proto == "HTTP/3.0") return WireProtocol::H3;
  // Everything else lands here, "HTTP/1.0" and an empty text included.
  return WireProtocol::HTTP1;
}

std::string_view RefusalName(Refusal r) {
  static constexpr std::array<std::string_view, kRefusals> names{"request_limit", "size_limit", "bad_input",
                                                                 "not_found",     "method",     "other"};
  return names[static_cast<int>(r)];
}

// Expects the status of an error reply: a 503 gives Other, but so would a 200.
Refusal RefusalOfStatus(int status) {
  switch (status) {
    case 429: return Refusal::RequestLimit;
    case 413: return Refusal::SizeLimit;
    case 400: case 431: return Refusal::BadInput;
    case 404: return Refusal::NotFound;
    case 405: return Refusal::Method;
    default: return Refusal::Other;
  }
}

void CountTransferStart(WireProtocol p, Direction d) {
  add(mine().started[static_cast<int>(p)][static_cast<int>(d)]);
}

void CountTransferEnd(WireProtocol p, Direction d, metrics::Outcome o, int64_t bytes) {
  Shard& s = mine();
  add(s.ended[static_cast<int>(p)][static_cast<int>(d)][endingIndex(o)]);
  // Bytes are added only when a transfer ends, so a running one doesn't show yet. The test also
  // keeps a negative count from turning into a huge unsigned one.
  if (bytes > 0) add(s.bytes[static_cast<int>(p)][static_cast<int>(d)], static_cast<uint64_t>(bytes));
}

void CountRequest(WireProtocol p, base::Duration took) {
  int proto = static_cast<int>(p);
  // The request arrays have rows for the three HTTP protocols only, so this return is also what
  // keeps the index in range.
  if (proto >= kHTTPProtocols) return;
  int64_t ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  // Upper bounds are inclusive, as Prometheus has them: exactly 5 ms stops at index 3, one
  // nanosecond more goes to index 4, and 61 s passes all the bounds and ends at 16.
  int bucket = 0;
  while (bucket < static_cast<int>(kBoundsNs.size()) && ns > kBoundsNs[bucket]) ++bucket;
  Shard& s = mine();
  add(s.requests[proto][bucket]);
  add(s.requestNs[proto], static_cast<uint64_t>(ns));
}

void CountRefusal(Refusal r) { add(mine().refused[static_cast<int>(r)]); }

void CountL4Connection(WireProtocol p, int delta) {
  mine().l4Connections[static_cast<int>(p)].fetch_add(delta, std::memory_order_relaxed);
}

std::string MetricsText() {
  metrics::Exposition e;
  auto protocols = [](int n, auto fn) {
    for (int p = 0; p < n; ++p) fn(p, WireProtocolName(static_cast<WireProtocol>(p)));
  };

  // A family of one counter per protocol and direction.
  auto byDirection = [&](const char* family, const char* help, auto counter) {
    e.Family(family, "counter", help);
    protocols(kWireProtocols, [&](int p, std::string_view name) {
      for (int d = 0; d < kDirections; ++d) {
        e.Sample(family, labels({{"protocol", name}, {"direction", kDirectionNames[d]}}),
                 sum([&](Shard& s) -> Counter& { return counter(s)[p][d]; }));
      }
    });
  };

  // The lambda returns the whole array by reference; byDirection then picks the protocol and
  // direction from it.
  byDirection("tarvik_transfers_started_total", "Transfers the server started, by protocol and direction.",
              [](Shard& s) -> auto& { return s.started; });
  e.Family("tarvik_transfers_total", "counter",
           "Transfers the server ended, by protocol, direction and outcome (completed, cut, failed).");
  protocols(kWireProtocols, [&](int p, std::string_view name) {
    for (int d = 0; d < kDirections; ++d) {
      for (int o = 0; o < kEndings; ++o) {
        e.Sample("tarvik_transfers_total",
                 labels({{"protocol", name}, {"direction", kDirectionNames[d]}, {"outcome", kEndingNames[o]}}),
                 sum([&](Shard& s) -> Counter& { return s.ended[p][d][o]; }));
      }
    }
  });
  byDirection("tarvik_transfer_bytes_total",
              "Payload bytes of ended transfers, by protocol and direction (tx: sent by the server, rx: received).",
              [](Shard& s) -> auto& { return s.bytes; });

  e.Family("tarvik_connections_active", "gauge", "Connections the server holds open now, by protocol.");
  protocols(kWireProtocols, [&](int p, std::string_view name) {
    int64_t open = 0;
    // The cast takes protocol p for session kind p, so the first three values of both enums must
    // stay in the same order.
    if (p < kHTTPProtocols) {
      open = http::ActiveSessions(static_cast<http::SessionKind>(p)).load(std::memory_order_relaxed);
    } else {
      for (auto& s : shards) open += s.l4Connections[p].load(std::memory_order_relaxed);
    }
    e.Sample("tarvik_connections_active", labels({{"protocol", name}}), open);
  });

  e.Family("tarvik_request_duration_seconds", "histogram",
           "Time from a request's head to the end of its answer, by HTTP protocol.");
  protocols(kHTTPProtocols, [&](int p, std::string_view name) {
    std::array<uint64_t, kBuckets> counts{};
    // Counts go in per bucket, the last being those above 60 s, with the bounds passed beside
    // them.
    for (int b = 0; b < kBuckets; ++b) counts[b] = sum([&](Shard& s) -> Counter& { return s.requests[p][b]; });
    double seconds = static_cast<double>(sum([&](Shard& s) -> Counter& { return s.requestNs[p]; })) / 1e9;
    e.Histogram("tarvik_request_duration_seconds", labels({{"protocol", name}}), kBounds, counts, seconds);
  });

  e.Family("tarvik_requests_refused_total", "counter",
           "Requests refused, by reason (request_limit, size_limit, bad_input, not_found, method, other).");
  for (int r = 0; r < kRefusals; ++r) {
    e.Sample("tarvik_requests_refused_total", labels({{"reason", RefusalName(static_cast<Refusal>(r))}}),
             sum([&](Shard& s) -> Counter& { return s.refused[r]; }));
  }

  metrics::WriteProcessFacts(e, processFacts());
  return e.Take();
}

}  // namespace tarvik

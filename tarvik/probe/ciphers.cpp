/*
 * Finds out which TLS 1.2 and TLS 1.3 cipher suites a server accepts by offering them one at a
 * time, each in a ClientHello on its own TCP connection, without completing a handshake.
 * CmdCiphersParse queues the job; Init splits the target into the host and port that address()
 * joins again, so it has to come before Run. Run then takes the versions in turn: probe walks the
 * candidates through probeSuite and report prints what was found. Run owns the failure streak and
 * hands it to both probes, so a server that does not speak TLS is given up early.
 */
#include "tarvik/probe/ciphers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "tls/hello.h"
#include "tls/tls.h"
#include "http/client/dialer.h"
#include "metrics/metric.h"
#include "network/network.h"

namespace tarvik {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions deliver their error code as a value instead of throwing, which lets exchangeHello
// turn a broken connection into an outcome.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(3);

// Reading stops at the first blank line, which ends the first processor's block. The size is
// checked before a line is added, so the text may pass 64 KiB by one line. A file that cannot be
// opened leaves the text empty, and the result is false.
bool readHardwareAES() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, text;
  // The flags of the first processor are enough.
  while (std::getline(in, line) && text.size() < 64 * 1024) {
    if (line.empty()) break;
    text += line + "\n";
  }
  return HardwareAESFromCPUInfo(text);
}

// What a hello got back. Only a ServerHello or an alert is an answer
// about the suite; the others say the server never spoke TLS to it.
struct helloOutcome {
  // NoAnswer comes from probeSuite when the time runs out; the other four come from exchangeHello.
  enum class Kind { Chosen, Refused, NoAnswer, NotTLS, Closed };
  Kind kind = Kind::Refused;
  std::string reason;  // why a hello got no TLS answer: "no answer within 3s", ...
  bool TLSAnswer() const { return kind == Kind::Chosen || kind == Kind::Refused; }
};

// Sends hello and reads the server's first answer, up to
// crypto::kMaxServerAnswer bytes.
asio::awaitable<helloOutcome> exchangeHello(tcp::socket& sock, std::vector<uint8_t> hello, uint16_t version,
                                            uint16_t suite) {
  // The three usual ways a peer goes away share one text on purpose: probe compares reasons as
  // strings, so an end of stream followed by a reset still counts as the same failure twice.
  auto closed = [](const boost::system::error_code& ec) {
    bool gone = ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    return helloOutcome{helloOutcome::Kind::Closed, gone ? "connection closed" : ec.message()};
  };
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(hello), kAwait);
  if (wec) co_return closed(wec);
  std::vector<uint8_t> received;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    // Capping the read at what is left of the limit keeps received from growing past
    // kMaxServerAnswer.
    size_t room = std::min(chunk.size(), crypto::kMaxServerAnswer - received.size());
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk.data(), room), kAwait);
    if (ec) co_return closed(ec);
    // An answer may arrive in pieces, so the bytes are collected and parsed again from the start
    // after each read.
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    // Invalid once the limit is reached, so the room never runs out.
    auto answer = crypto::ReadServerAnswer(received);
    switch (answer.kind) {
      case crypto::ServerAnswer::Kind::NeedMore:
        continue;
      case crypto::ServerAnswer::Kind::Invalid:
        co_return helloOutcome{helloOutcome::Kind::NotTLS, "not a TLS answer"};
      case crypto::ServerAnswer::Kind::Alert:
        co_return helloOutcome{helloOutcome::Kind::Refused, {}};
      case crypto::ServerAnswer::Kind::ServerHello: {
        // Both values must match. A server that answers a TLS 1.3 hello with a ServerHello for TLS
        // 1.2 has refused the suite, yet it still counts as having given a TLS answer.
        bool chosen = answer.version == version && answer.cipherSuite == suite;
        co_return helloOutcome{chosen ? helloOutcome::Kind::Chosen : helloOutcome::Kind::Refused, {}};
      }
    }
  }
}

// One candidate on a connection of its own: what its hello got. Only a
// failed connect or the end of ctx is an error.
asio::awaitable<base::Result<helloOutcome>> probeSuite(base::ContextPtr ctx, std::string address, std::string host,
                                                       uint16_t version, uint16_t suite, base::Duration timeout) {
  // The connect and the answer each get the full timeout, so with the default of 3s a slow server
  // can hold one candidate for about 6s.
  auto sock = co_await http::DialTCP(ctx, "tcp", address, std::nullopt, 0, timeout, nullptr);
  if (!sock.ok()) co_return sock.error();
  auto ex = co_await asio::this_coro::executor;
  // The answer gets the connect's time limit: a server that accepts and
  // stays silent must not hold the probe.
  asio::steady_timer deadline(ex, timeout);
  auto exchange = exchangeHello(*sock, crypto::ClientHello(version, suite, host), version, suite);
  // The first to finish decides: index 0 is the exchange, 1 the timer, 2 the end of ctx. The
  // operator cancels the losers and waits for them, so exchangeHello, which holds sock by
  // reference, is done with it before the close below.
  auto outcome = co_await (std::move(exchange) || deadline.async_wait(asio::use_awaitable) || ctx->Wait());
  boost::system::error_code ignored;
  sock->close(ignored);
  if (outcome.index() == 2) co_return ctx->Err();
  if (outcome.index() != 0) {
    co_return helloOutcome{helloOutcome::Kind::NoAnswer, "no answer within " + base::FormatDuration(timeout)};
  }
  co_return std::get<0>(outcome);
}

}  // namespace

// Set during static initialization, so an initializer in another source file may still read it as
// false. The extern gives the constant external linkage, which a const at namespace scope lacks by
// default.
extern const bool HardwareAES = readHardwareAES();

// Only the first "flags" or "Features" line decides, and it must list both abilities: "flags : fpu
// aes pclmulqdq" gives true, "Features : fp aes" gives false. Text without such a line gives
// false.
bool HardwareAESFromCPUInfo(std::string_view cpuinfo) {
  std::istringstream lines{std::string(cpuinfo)};
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key;
    // Extracting a word drops the tabs that pad the name before the colon. Of a name with several
    // words only the first is kept, so "model name" becomes "model".
    std::istringstream(line.substr(0, colon)) >> key;
    if (key != "flags" && key != "Features") continue;
    bool aes = false, clmul = false;
    std::istringstream words(line.substr(colon + 1));
    for (std::string w; words >> w;) {
      aes = aes || w == "aes";
      clmul = clmul || w == "pclmulqdq" || w == "pmull";
    }
    return aes && clmul;
  }
  return false;
}

// The order here is the order of the hellos and of the lines report prints. The list is built on
// the first call and shared afterwards.
const std::vector<uint16_t>& TLS12Candidates() {
  static const std::vector<uint16_t> suites = {
      0x0005, 0x000A, 0x002F, 0x0035, 0x003C, 0x009C, 0x009D, 0xC007, 0xC009, 0xC00A, 0xC011,
      0xC012, 0xC013, 0xC014, 0xC023, 0xC027, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xCCA8, 0xCCA9,
  };
  return suites;
}

// Both lists hold the same three suites and differ only in order, which matters for the output and
// for which suites were tried if the probe stops early.
std::vector<uint16_t> TLS13Candidates(bool hardwareAES) {
  if (hardwareAES) return {0x1301, 0x1302, 0x1303};
  return {0x1303, 0x1301, 0x1302};
}

std::string JobCiphers::GetTarget() const { return "ciphers " + Target; }

std::string JobCiphers::GoString() const {
  return base::Sprintf("ciphers {Target: %s (%s;%s), delay: %u, timeout:%s}", Target.c_str(), host_.c_str(),
                       port_.c_str(), Delay, base::FormatDuration(Timeout).c_str());
}

std::string JobCiphers::PrintString(bool, bool) const {
  return base::Sprintf("ciphers %s (%s:%s)", Target.c_str(), host_.c_str(), port_.c_str());
}

std::string JobCiphers::address() const {
  // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and "443" give "[::1]:443". The member itself stays bare because probe also passes it on as
  // the host for the ClientHello.
  return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
}

base::Error JobCiphers::Init(const Options&) {
  auto u = network::ParseURL(Target, "https");
  if (!u.ok()) return u.error();
  host_ = u->host_address();  // an IPv6 address without its brackets
  // A missing port and an empty one, as in "host:", both become 443.
  port_ = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  if (host_.empty()) return base::Errorf("parse %s: missing host", base::Quote(Target).c_str());
  if (Timeout == base::Duration::zero()) Timeout = kDefaultTimeout;
  return base::Error();
}

// Candidates run strictly one after another. A failed connect or the end of ctx sets err and ends
// the loop, but the suites found until then stay in the result. The streak belongs to the caller
// and is changed in place.
asio::awaitable<JobCiphers::probeResult> JobCiphers::probe(base::ContextPtr ctx, uint16_t version,
                                                           const std::vector<uint16_t>& candidates,
                                                           failureStreak& streak) {
  probeResult r;
  for (uint16_t suite : candidates) {
    if (version == crypto::VersionTLS12) {
      base::log::Global().Debug().Msgf("dialing ...%s:%s (%s)", host_.c_str(), port_.c_str(),
                                       base::FormatDuration(Timeout).c_str());
    }
    auto outcome = co_await probeSuite(ctx, address(), host_, version, suite, Timeout);
    if (!outcome.ok()) {
      r.err = outcome.error();
      break;
    }
    // Counts each hello that had an outcome, even silence; a candidate whose connect failed is not
    // included.
    r.tried++;
    if (outcome->TLSAnswer()) {
      r.answered++;
      streak = {};
      if (outcome->kind == helloOutcome::Kind::Chosen) r.supported.push_back(suite);
      continue;
    }
    Logger().Info().Msgf("%s: %s for %s", address().c_str(), outcome->reason.c_str(),
                         crypto::CipherSuiteName(suite).c_str());
    if (r.failure.empty()) r.failure = outcome->reason;
    // Only an unbroken run of equal reasons adds up: reasons A, A, B give counts 1, 2, 1. As the
    // count carries over, a TLS 1.2 probe stopped by its streak leaves it at kSameFailures, and
    // one more equal failure under TLS 1.3 stops that probe after a single hello.
    streak.count = streak.reason == outcome->reason ? streak.count + 1 : 1;
    streak.reason = outcome->reason;
    // Hellos that keep failing the same way say nothing more about the
    // suites: the probe of this version stops.
    if (streak.count >= kSameFailures) {
      r.failure = streak.reason;
      r.stopped = true;
      break;
    }
  }
  co_return r;
}

void JobCiphers::report(const std::string& versionName, const probeResult& r) const {
  auto logger = Logger();
  auto say = [&](const std::string& line) {
    logger.Info().Msg(line);
    (void)base::Stdout().Write(line + "\n");
  };
  for (uint16_t suite : r.supported) {
    say(base::Sprintf("%s supports %s %s", address().c_str(), versionName.c_str(),
                      crypto::CipherSuiteName(suite).c_str()));
  }
  // An interrupted probe does not know what the rest would have said.
  if (r.err) return;
  // Without TLS answers nothing is known of the suites: what happened is
  // said instead.
  if (r.answered == 0 && !r.failure.empty()) {
    say(base::Sprintf("%s %s probe failed: %s", address().c_str(), versionName.c_str(), r.failure.c_str()));
  } else if (r.stopped) {
    // At least one hello was answered before the streak began, so any "supports" lines above
    // remain valid, but the suites after the stop are unknown.
    say(base::Sprintf("%s %s probe stopped after %d suites: %s", address().c_str(), versionName.c_str(), r.tried,
                      r.failure.c_str()));
  } else if (r.supported.empty()) {
    say(base::Sprintf("%s doesn't support %s", address().c_str(), versionName.c_str()));
  }
}

asio::awaitable<RunResult> JobCiphers::Run(base::ContextPtr ctx, base::WaitGroup& ready, Options) {
  auto m = std::make_shared<metrics::Metric>(
      metrics::Identity{.ID = ID(), .GroupID = GroupID(), .Target = Target, .Command = GoString()});
  m->SetLogger(Logger());
  // Finishes the metric and signals ready on the way out, so ready here means the probe is over,
  // not that it has begun. It is declared after m, so it is destroyed while the metric still
  // exists, and it runs before the awaiting caller resumes with the result.
  struct onExit {
    metrics::Metric& m;
    base::WaitGroup& ready;
    ~onExit() {
      auto err = m.Err();
      m.Finish(err ? metrics::Ending::Failed(err) : metrics::Ending::Complete());
      ready.Done();
    }
  } exit{*m, ready};
  // Errors have to leave through here: onExit looks only at the metric's own error, so one
  // returned directly would be recorded as a complete run.
  auto fail = [&m](base::Error err) {
    m->SetError(err);
    return RunResult{m, std::move(err)};
  };

  if (Delay > 0) {
    Logger().Debug().Uint("delay", Delay).Msg("waiting");
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(Delay));
    auto waited = t.async_wait(kAwait);
    // The delay is raced against ctx so that a stop does not have to sit it out; IsDone then tells
    // which of the two ended the wait.
    co_await (std::move(waited) || ctx->Wait());
    if (ctx->IsDone()) co_return fail(ctx->Err());
    Logger().Debug().Msg("waking up");
  }

  base::log::Global().Info().Bool("HardwareAES", HardwareAES).Msg("");
  (void)base::Stdout().Write(base::Sprintf("this client has AES hardware support: %s\n",
                                           HardwareAES ? "true" : "false"));

  const std::pair<uint16_t, std::vector<uint16_t>> versions[] = {
      {crypto::VersionTLS12, TLS12Candidates()},
      {crypto::VersionTLS13, TLS13Candidates(HardwareAES)},
  };
  // Failures in a row count across the two versions: a server that never
  // answered the TLS 1.2 hellos gets one more chance with TLS 1.3.
  failureStreak streak;
  int answered = 0;
  std::string failure;
  for (const auto& [version, candidates] : versions) {
    auto r = co_await probe(ctx, version, candidates, streak);
    // A failed connect leaves the version unreported; the end of the run
    // keeps what was found.
    if (r.err && !ctx->IsDone()) co_return fail(r.err);
    // Also reached when ctx ended during the probe, so the suites confirmed before the
    // interruption are printed before the error is returned.
    report(crypto::TLSVersionFriendlyName(version), r);
    if (r.err) co_return fail(r.err);
    answered += r.answered;
    // Keeps the first version's failure text for the final error; a later one is used only if the
    // first had none.
    if (failure.empty()) failure = r.failure;
  }
  // A server that gave no TLS answer at all was not probed.
  if (answered == 0 && !failure.empty()) {
    co_return fail(base::Errorf("no TLS answer from %s: %s", address().c_str(), failure.c_str()));
  }
  co_return RunResult{m, base::Error()};
}

// Takes one target and returns the arguments after it to the caller: "-w 5 hostA next" queues
// hostA with a delay of 5 seconds and hands back "next". The job is added to the list but not
// started here.
base::Result<Args> CmdCiphersParse(const std::string& name, const Args& args, JobList& list, base::Writer* w) {
  base::flags::FlagSet fs(name, w);
  unsigned delay = 0;
  fs.UintVar(&delay, "w", 0, "delay in seconds to wait before starting the command");
  fs.SetSynopsis({.options = "",
                  .args = {{.name = "hostname[:port]",
                            .help = "argument is a hostname or an ip address with an optionnal port\n"
                                    "if no port number is specified, 443 will be used\n"}}});
  if (base::Error e = fs.Parse(args)) return e;
  Args rest = fs.Args();
  if (rest.empty()) {
    fs.Usage();
    return base::NewError("missing target");
  }
  auto job = std::make_shared<JobCiphers>();
  job->setJobList(&list);
  job->Target = rest.front();
  job->Delay = delay;
  if (base::Error e = list.AddJobs({job})) return e;
  return Args(rest.begin() + 1, rest.end());
}

}  // namespace tarvik

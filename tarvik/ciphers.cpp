/*
 * Finds out which TLS 1.2 and 1.3 cipher suites a server accepts by offering them one at a time,
 * each on its own TCP connection. The parse function queues a job from the command line, Init
 * splits the target into host and port, and Run then probes both versions in turn. For each
 * version, probe loops over the candidates and calls probeSuite, which sends a hello and waits for
 * the first answer under a time limit; report then logs and prints the outcome. Init has to come
 * before Run, because the addresses, the hellos and the texts all use the host and port it stores.
 * Whether this machine has AES instructions is read once at program start and decides the order of
 * the TLS 1.3 candidates.
 */
#include "tarvik/ciphers.h"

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
#include "crypto/hello.h"
#include "crypto/tls.h"
#include "http/dialer.h"
#include "metrics/metric.h"
#include "network/network.h"

namespace tarvik {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(3);

// Collects the text up to the first blank line, which ends the first processor's block, and leaves
// the decision to HardwareAESFromCPUInfo. Where the file cannot be opened the text stays empty and
// the answer is false.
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

// Sends hello and reads the server's first answer, up to
// crypto::kMaxServerAnswer bytes. A closed connection or a failed read is
// an Invalid answer.
asio::awaitable<crypto::ServerAnswer> exchangeHello(tcp::socket& sock, std::vector<uint8_t> hello) {
  // Turns a failed write or read into an answer instead of an error, so probeSuite counts the
  // suite as not supported and the probe goes on with the next one.
  auto closed = [](const boost::system::error_code& ec) {
    crypto::ServerAnswer a;
    a.kind = crypto::ServerAnswer::Kind::Invalid;
    a.reason = ec == asio::error::eof ? "connection closed" : ec.message();
    return a;
  };
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(hello), kAwait);
  if (wec) co_return closed(wec);
  std::vector<uint8_t> received;
  std::array<uint8_t, 4096> chunk;
  for (;;) {
    // The read is capped by what is left of the limit, so received can reach kMaxServerAnswer but
    // never pass it.
    size_t room = std::min(chunk.size(), crypto::kMaxServerAnswer - received.size());
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk.data(), room), kAwait);
    if (ec) co_return closed(ec);
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    // Invalid once the limit is reached, so the room never runs out.
    auto answer = crypto::ReadServerAnswer(received);
    if (answer.kind != crypto::ServerAnswer::Kind::NeedMore) co_return answer;
  }
}

// One candidate on a connection of its own: true when the server chose it
// in its hello. Only a failed connect or the end of ctx is an error.
asio::awaitable<base::Result<bool>> probeSuite(base::ContextPtr ctx, std::string address, std::string host,
                                               uint16_t version, uint16_t suite, base::Duration timeout) {
  auto sock = co_await http::DialTCP(ctx, "tcp", address, std::nullopt, 0, timeout, nullptr);
  if (!sock.ok()) co_return sock.error();
  auto ex = co_await asio::this_coro::executor;
  // The answer gets the connect's time limit: a server that accepts and
  // stays silent must not hold the probe.
  asio::steady_timer deadline(ex, timeout);
  auto exchange = exchangeHello(*sock, crypto::ClientHello(version, suite, host));
  // The first of the three to finish cancels the others, and the index of the outcome names it: 0
  // for the answer, 1 for the deadline, 2 for the end of ctx.
  auto outcome = co_await (std::move(exchange) || deadline.async_wait(asio::use_awaitable) || ctx->Wait());
  boost::system::error_code ignored;
  sock->close(ignored);
  // Only the end of ctx stops the whole probe. A server that stayed silent until the deadline just
  // counts as not supporting this suite.
  if (outcome.index() == 2) co_return ctx->Err();
  if (outcome.index() != 0) co_return false;
  const auto& answer = std::get<0>(outcome);
  // The version is compared as well as the suite, because a server may answer a hello with another
  // version than the one offered, and that says nothing about the version being probed.
  co_return answer.kind == crypto::ServerAnswer::Kind::ServerHello && answer.version == version &&
      answer.cipherSuite == suite;
}

}  // namespace

// Set during static initialization, so the processor file is read once per process. The extern
// gives the constant external linkage, which a const at namespace scope does not have by default.
extern const bool HardwareAES = readHardwareAES();

// The first line whose key is "flags" (x86) or "Features" (ARM) decides, and later processors are
// not looked at. Both AES and carry-less multiplication are required: "flags : fpu aes pclmulqdq"
// gives true, "flags : fpu aes" gives false. Text without such a line gives false.
bool HardwareAESFromCPUInfo(std::string_view cpuinfo) {
  std::istringstream lines{std::string(cpuinfo)};
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key;
    // Extracting with >> drops the tabs that pad the key before the colon, so the comparison below
    // sees the bare word.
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

const std::vector<uint16_t>& TLS12Candidates() {
  static const std::vector<uint16_t> suites = {
      0x0005, 0x000A, 0x002F, 0x0035, 0x003C, 0x009C, 0x009D, 0xC007, 0xC009, 0xC00A, 0xC011,
      0xC012, 0xC013, 0xC014, 0xC023, 0xC027, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xCCA8, 0xCCA9,
  };
  return suites;
}

// The same three suites are returned either way; only their order differs. As probe tries them in
// sequence, this is also the order in which report lists them.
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

// A colon in the host can only come from an IPv6 address, which needs brackets before a port is
// appended: "::1" with port 443 becomes "[::1]:443".
std::string JobCiphers::address() const {
  return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
}

base::Error JobCiphers::Init(const Options&) {
  auto u = network::ParseURL(Target, "https");
  if (!u.ok()) return u.error();
  host_ = u->host_address();  // an IPv6 address without its brackets
  // A port that is absent, or present but empty as in "host:", falls back to 443.
  port_ = u->has_port() && !u->port().empty() ? std::string(u->port()) : "443";
  if (host_.empty()) return base::Errorf("parse %s: missing host", base::Quote(Target).c_str());
  // Zero stands for "not set", so a Timeout given by the creator of the job is kept.
  if (Timeout == base::Duration::zero()) Timeout = kDefaultTimeout;
  return base::Error();
}

// Each hello offers a single suite, so the server's choice is a yes or no for that suite. An error
// ends the loop but keeps the suites found so far next to it in the result. Probes are sequential:
// a server that accepts connections and stays silent costs Timeout per candidate, about 66 seconds
// for the 22 TLS 1.2 suites at the default of 3.
asio::awaitable<JobCiphers::probeResult> JobCiphers::probe(base::ContextPtr ctx, uint16_t version,
                                                           const std::vector<uint16_t>& candidates) {
  probeResult r;
  for (uint16_t suite : candidates) {
    if (version == crypto::VersionTLS12) {
      base::log::Global().Debug().Msgf("dialing ...%s:%s (%s)", host_.c_str(), port_.c_str(),
                                       base::FormatDuration(Timeout).c_str());
    }
    auto supported = co_await probeSuite(ctx, address(), host_, version, suite, Timeout);
    if (!supported.ok()) {
      r.err = supported.error();
      break;
    }
    if (*supported) r.supported.push_back(suite);
  }
  co_return r;
}

void JobCiphers::report(const std::string& versionName, const probeResult& r) const {
  auto logger = Logger();
  for (uint16_t suite : r.supported) {
    std::string line = base::Sprintf("%s supports %s %s", address().c_str(), versionName.c_str(),
                                     crypto::CipherSuiteName(suite).c_str());
    logger.Info().Msg(line);
    (void)base::Stdout().Write(line + "\n");
  }
  // An interrupted probe does not know what the rest would have said.
  if (r.supported.empty() && !r.err) {
    std::string line = base::Sprintf("%s doesn't support %s", address().c_str(), versionName.c_str());
    logger.Info().Msg(line);
    (void)base::Stdout().Write(line + "\n");
  }
}

asio::awaitable<RunResult> JobCiphers::Run(base::ContextPtr ctx, base::WaitGroup& ready, Options) {
  auto m = std::make_shared<metrics::Metric>();
  m->SetLogger(Logger());
  m->ID = ID();
  m->GroupID = GroupID();
  m->Command = GoString();
  m->Target = Target;
  // Runs on every way out of the coroutine, so the wait group is released exactly once, also after
  // a failure. It is declared after m and therefore destroyed before it, which keeps its reference
  // valid.
  struct onExit {
    metrics::Metric& m;
    base::WaitGroup& ready;
    ~onExit() {
      m.Done = true;
      ready.Done();
    }
  } exit{*m, ready};
  auto fail = [&m](base::Error err) {
    m->SetError(err);
    return RunResult{m, std::move(err)};
  };

  if (Delay > 0) {
    Logger().Debug().Uint("delay", Delay).Msg("waiting");
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(Delay));
    auto waited = t.async_wait(kAwait);
    // Ends with the timer or with ctx, whichever comes first; the check of ctx below tells which,
    // so an interrupted wait never starts a probe.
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
  for (const auto& [version, candidates] : versions) {
    auto r = co_await probe(ctx, version, candidates);
    // A failed connect leaves the version unreported; the end of the run
    // keeps what was found.
    if (r.err && !ctx->IsDone()) co_return fail(r.err);
    report(crypto::TLSVersionFriendlyName(version), r);
    if (r.err) co_return fail(r.err);
  }
  co_return RunResult{m, base::Error()};
}

// Takes one target and returns the arguments after it, so the caller can go on with the next
// command. The job is added only once the options and the target have been read.
base::Result<Args> CmdCiphersParse(const std::string& name, const Args& args, JobList& list, base::Writer* w) {
  base::flags::FlagSet fs(name, w);
  unsigned delay = 0;
  fs.UintVar(&delay, "w", 0, "delay in seconds to wait before starting the command");
  fs.SetUsage([&fs] {
    (void)fs.Output().Write(
        "Usage of ciphers:   ciphers hostname[:port]\n"
        "argument is a hostname or an ip address with an optionnal port\n"
        "if no port number is specified, 443 will be used\n"
        "\nAvailable options:\n");
    fs.PrintDefaults();
    (void)fs.Output().Write("\n");
  });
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

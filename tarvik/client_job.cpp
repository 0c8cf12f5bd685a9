/*
 * Renders an HTTP client job as text in three forms: a dump of its settings, a shorter line for
 * quiet logging, and a command line that ends in the results. The first two read the job's
 * settings alone, while PrintString also reads the metrics record, under its lock, once set-up has
 * made one. The run's last step calls PrintString between its own locked sections and stores the
 * text in the record as its command.
 */
#include "tarvik/client_job.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "humanize/humanize.h"
#include "metrics/metric.h"

namespace tarvik {

namespace {

const char* const kNoClient = "the HTTP client is not part of this build yet";

// Values outside 1 to 3, 0 included, read as "any"; PrintString leaves the flag out for 0 instead.
std::string httpVersionText(int32_t v) {
  switch (v) {
    case 1:
      return "1.1";
    case 2:
      return "2";
    case 3:
      return "3";
    default:
      return "any";
  }
}

// "IPv4", "IPv6", or empty for an unset address.
std::string ipVersionName(const network::IPAddr& a) {
  if (!a.IsValid()) return "";
  return a.Is4() ? "IPv4" : "IPv6";
}

// Milliseconds with exactly three decimals: 12,045 µs is "12.045".
std::string millis3(base::Duration d) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // The sign is taken before the division, which would lose it for small values: -500 µs divides
  // to 0 ms, yet prints as "-0.500".
  const char* sign = us < 0 ? "-" : "";
  us = std::llabs(us);
  return base::Sprintf("%s%lld.%03lld", sign, static_cast<long long>(us / 1000),
                       static_cast<long long>(us % 1000));
}

}  // namespace

std::string JobClient::CommandString() const {
  std::string s = base::Sprintf(
      "%s client {Method: %s, URL: %s, IPversion: %d, Address: %s, timeout: %s, delay: %s, "
      "h2c: %s, http:%s",
      Protocol.c_str(), Command.c_str(), Target.c_str(), static_cast<int>(IPVersion),
      Host.c_str(), base::FormatDuration(Timeout).c_str(), base::FormatDuration(Delay).c_str(),
      H2C ? "true" : "false", httpVersionText(HTTPVersion).c_str());
  if (ContentSize != 0) {
    s += base::Sprintf(",size: %lld (%s)", static_cast<long long>(ContentSize),
                       humanize::ByteCountDecimal(ContentSize).c_str());
  }
  return s + "}";
}

std::string JobClient::GoString() const {
  // Higher levels are quieter: the full dump appears at Info and below, the short form above it.
  if (base::log::GlobalLevel() > base::log::Level::Info) {
    return Protocol + " " + Command + " " + Target;
  }
  return CommandString();
}

std::string JobClient::PrintString(bool origin, bool instance) const {
  std::string prefix = instance ? "-n " + std::to_string(Instance) + " " : "";
  std::string flags;
  if (HTTPVersion != 0) {
    if (H2C) flags += "-h2c ";
    flags += "-http" + httpVersionText(HTTPVersion) + " ";
  }
  // Before set-up resolves it, the target is the one given.
  const std::string& url = finalTarget_.empty() ? Target : finalTarget_;
  std::string s;
  if (Command == "GET") {
    s = "get " + prefix + flags + url;
  } else if (Command == "PUT" || Command == "POST") {
    s = base::ToLower(Command) + " " + prefix + flags + url + " " + humanize::ByteCountDecimal(ContentSize);
  } else {
    s = "unknown command";
  }

  // The result suffix needs the record, which only exists after set-up.
  if (wm_) {
    auto lock = wm_->Lock();
    // A zero average means no latency was recorded, so the connect time stands in. It is written
    // back to the record, which is why the lock is taken before this test.
    if (wm_->AvgLatency == base::Duration::zero()) {
      wm_->AvgLatency = tr_.connectDone.Sub(tr_.connectStart);
    }
    // Loop 2 of 5 over IPv4 at 12,045 µs starts " - 2/5(IPv4 - 12.045 ms - "; an unset remote
    // address leaves its place empty.
    s += " - " + std::to_string(wm_->Loop) + "/" + std::to_string(wm_->LoopMax) + "(" +
         ipVersionName(wm_->Remote.addr) + " - " + millis3(wm_->AvgLatency) + " ms - " +
         wm_->Protocol + " - " + wm_->TLSVersion + ")";
  }
  // After a redirect the URL above is the final one, so the given target is added here.
  if (origin && numRedirect_ > 0) s += " from " + Target;
  return s;
}

base::Error JobClient::Init(const Options&) { return base::NewError(kNoClient); }

boost::asio::awaitable<RunResult> JobClient::Run(base::ContextPtr, base::WaitGroup& ready,
                                                 Options) {
  ready.Done();
  co_return RunResult{wm_, base::NewError(kNoClient)};
}

}  // namespace tarvik

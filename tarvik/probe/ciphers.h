// The `ciphers` command: which TLS 1.2 and TLS 1.3 cipher suites a server
// accepts, one connection per candidate suite, each offering that suite
// alone in a hello of our own making.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "base/writer.h"
#include "tarvik/cli/commands.h"
#include "tarvik/jobs/job.h"
#include "tarvik/jobs/joblist.h"

namespace tarvik {

// The processor has AES and carry-less multiplication instructions (the
// rule by which TLS libraries prefer AES-GCM); read once at start-up.
extern const bool HardwareAES;
// The same rule on the text of /proc/cpuinfo: "aes" with "pclmulqdq"
// (x86-64) or with "pmull" (64-bit Arm) among the processor's flags.
bool HardwareAESFromCPUInfo(std::string_view cpuinfo);

// Candidate suites in probe order.
const std::vector<uint16_t>& TLS12Candidates();
// AES-GCM first when the processor has hardware AES, ChaCha20 first otherwise.
std::vector<uint16_t> TLS13Candidates(bool hardwareAES);

class JobCiphers : public JobData {
 public:
  std::string Target;           // the argument as given
  uint32_t Delay = 0;           // seconds to wait before probing (-w)
  base::Duration Timeout{};     // each connect, and each server's answer; 3s when 0

  std::string GetTarget() const override;
  std::string GoString() const override;
  std::string PrintString(bool, bool) const override;
  bool IsInfinite() const override { return false; }
  // Splits the target into host and port (443 when it names none).
  base::Error Init(const Options& opts) override;
  // The TLS 1.2 probe, its report, the TLS 1.3 probe, its report. A connect
  // that fails ends the job without the report of the version under way;
  // the end of the run context ends it at once, reporting the suites found
  // so far. A hello that gets no TLS answer (silence for Timeout, bytes that
  // are not TLS, a closed connection) says nothing about its suite:
  // kSameFailures of them in a row for the same reason stop the probe of
  // the version, which reports that reason instead of "doesn't support";
  // a server that gave no TLS answer at all fails the job.
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) override;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  // "host:port", or "[host]:port" for an IPv6 address.
  std::string address() const;

 private:
  // Hellos in a row that got no TLS answer, all for the same reason.
  struct failureStreak {
    std::string reason;
    int count = 0;
  };
  // After this many, the probe of a version stops.
  static constexpr int kSameFailures = 3;
  struct probeResult {
    std::vector<uint16_t> supported;  // in probe order
    base::Error err;                  // the probe stopped here (a connect failed, the run ended)
    int tried = 0;                    // hellos that got an outcome
    int answered = 0;                 // of those, with a ServerHello or an alert
    std::string failure;              // why hellos got no TLS answer: the first reason, or the streak's
    bool stopped = false;             // ended by a streak of failures
  };
  boost::asio::awaitable<probeResult> probe(base::ContextPtr ctx, uint16_t version,
                                            const std::vector<uint16_t>& candidates, failureStreak& streak);
  void report(const std::string& versionName, const probeResult& r) const;

  std::string host_;
  std::string port_;
};

// `ciphers [-w seconds] hostname[:port]`: adds one JobCiphers and returns
// the arguments after the target.
base::Result<Args> CmdCiphersParse(const std::string& name, const Args& args, JobList& list, base::Writer* w);

}  // namespace tarvik

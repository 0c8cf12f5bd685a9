// The layer-4 (TCP, TLS, QUIC) speed-test server job.
#pragma once

#include <optional>
#include <string>

#include "tarvik/host_parameters.h"
#include "tarvik/job.h"

namespace tarvik {

class L4Server : public JobData {
 public:
  L4Server(HostParameters params, JobList* list);

  HostParameters& Parameters() { return params_; }
  const HostParameters& Parameters() const { return params_; }

  // "<protocol> server <host>:<port> (IP version: <n>)".
  std::string GetTarget() const override;
  std::string GoString() const override;
  // "<protocol> server <id>".
  std::string PrintString(bool a, bool b) const override;
  bool IsInfinite() const override { return true; }
  // scheme://address once listening; none before.
  std::optional<std::string> GetURL() const { return url_; }

  base::Error Init(const Options& opts) override;
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready,
                                        Options opts) override;

 private:
  HostParameters params_;
  std::optional<std::string> url_;
};

}  // namespace tarvik

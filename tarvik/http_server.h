// The HTTP speed-test server job.
#pragma once

#include <optional>
#include <string>

#include "tarvik/host_parameters.h"
#include "tarvik/job.h"

namespace tarvik {

class JobHTTPServer : public JobData {
 public:
  JobHTTPServer(HostParameters params, JobList* list);

  HostParameters& Parameters() { return params_; }
  const HostParameters& Parameters() const { return params_; }

  // "server <host>:<port> (IP version: <n>)".
  std::string GetTarget() const override;
  // Short with the global log level at warning or quieter, detailed
  // otherwise.
  std::string GoString() const override;
  // "HTTP SERVER <id>".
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

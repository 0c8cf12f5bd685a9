// The layer-4 (TCP, TLS, QUIC) speed-test server job.
#pragma once

#include <optional>
#include <string>

#include "tarvik/host_parameters.h"
#include "tarvik/server_job.h"

namespace tarvik {

class L4Server : public ServerJob {
 public:
  L4Server(HostParameters params, JobList* list) : ServerJob(std::move(params), list) {}

  // "<protocol> server <host>:<port> (IP version: <n>)".
  std::string GetTarget() const override;
  std::string GoString() const override;
  // "<protocol> server <id>".
  std::string PrintString(bool a, bool b) const override;
  base::Error Init(const Options& opts) override;
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready,
                                        Options opts) override;
};

}  // namespace tarvik

// The client job of `rpm`: responsiveness under working conditions, by the
// method of draft-ietf-ippm-responsiveness (see docs/responsiveness.md).
// It takes the test server's configuration, loads the path with large
// downloads and endless uploads on more and more connections of the job's
// HTTP version, and probes the round trip on new connections (foreign) and
// on the load connections (self) until goodput and then responsiveness are
// stable or the time limit comes. Its record counts what the load moved;
// the result rides on it (metrics::RPMResult).
#pragma once

#include "metrics/responsiveness.h"
#include "tarvik/client/job.h"

namespace tarvik {

class JobRPM final : public JobClient {
 public:
  explicit JobRPM(JobList* list) : JobClient("GET", list) { shareTLS_ = true; }

  bool Sequential = false;                  // download, then upload
  base::Duration TestTime = std::chrono::seconds(20);  // of each test
  metrics::RPMParameters Params;

  // "rpm [-http3 ][-sequential ]<configuration URL>".
  std::string PrintString(bool origin, bool instance) const override;
  std::string GoString() const override;
  boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready, Options opts) override;
};

}  // namespace tarvik

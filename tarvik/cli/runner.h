// Runs a job list: batch after batch, the jobs of a batch at once, infinite
// jobs first and waited for, and collects one result per job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "metrics/cpu.h"
#include "metrics/metrics.h"
#include "tarvik/jobs/joblist.h"

namespace tarvik {

// What the runner hands the entry point while it runs: the results
// collected so far (progress), or a processor reading.
using ProgressEvent = std::vector<metrics::MetricPtr>;
using RunnerEvent = std::variant<ProgressEvent, metrics::CPUMetric>;
// Unbuffered: each send waits until the entry point has taken the event.
using ProgressQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RunnerEvent)>;

// Runs every batch of list. The result is the collection of results, or
// null in test mode. progress may be null (no progress or CPU events).
boost::asio::awaitable<base::Result<std::shared_ptr<metrics::Metrics>>> RunJobs(
    base::ContextPtr ctx, JobList* list, Options opts, ProgressQueue* progress);
// The same for a list the run shares with its caller: every worker keeps
// it, so that it outlives the jobs that point to it, also those that end
// after the run (a server still stopping).
boost::asio::awaitable<base::Result<std::shared_ptr<metrics::Metrics>>> RunJobs(
    base::ContextPtr ctx, std::shared_ptr<JobList> list, Options opts, ProgressQueue* progress);

// Number of job worker tasks still running in the process.
int ActiveTasks();

}  // namespace tarvik

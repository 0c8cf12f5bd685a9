// The interface of every job and the record every job kind builds on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/waitgroup.h"
#include "tarvik/jobs/options.h"

namespace metrics {
class Metric;
}

namespace tarvik {

class JobList;

// What a job's Run delivers: its transfer record (absent after some
// failures) and its error.
struct RunResult {
  std::shared_ptr<metrics::Metric> metric;
  base::Error err;
};

class Job {
 public:
  virtual ~Job() = default;

  virtual int Batch() const = 0;
  // Short description of what the job addresses (URL, listening address).
  virtual std::string GetTarget() const = 0;
  // Detailed one-line description for logs.
  virtual std::string GoString() const = 0;
  virtual std::string GroupID() const = 0;
  virtual std::string ID() const = 0;
  // Prepares the job; called by the runner before its batch starts.
  virtual base::Error Init(const Options& opts) = 0;
  // Servers and hosts serve until cancelled; transfers end by themselves.
  virtual bool IsInfinite() const = 0;
  virtual base::log::Logger Logger() const = 0;
  // Command-like description, the Command text of results.
  virtual std::string PrintString(bool a, bool b) const = 0;
  // Runs the job. An infinite job calls ready.Done() once when it serves
  // (or fails before); a finite job once when it ends.
  virtual boost::asio::awaitable<RunResult> Run(base::ContextPtr ctx, base::WaitGroup& ready,
                                                Options opts) = 0;
  virtual void SetBatch(int batch) = 0;
  virtual void SetGroupID(std::string group) = 0;
  virtual void SetID(std::string id) = 0;
  virtual void SetLogger(base::log::Logger logger) = 0;
};

// The common part of every job kind: identifiers, batch, job list, logger.
class JobData : public Job {
 public:
  int Batch() const override { return batch_; }
  void SetBatch(int batch) override { batch_ = batch; }
  std::string GroupID() const override { return group_; }
  void SetGroupID(std::string group) override { group_ = std::move(group); }
  std::string ID() const override { return id_; }
  void SetID(std::string id) override { id_ = std::move(id); }
  // The job's logger, or the global logger when none was set.
  base::log::Logger Logger() const override;
  // Keeps a copy of logger with "jobid" set to the job's identifier; an
  // existing logger says "overwriting a logger" first.
  void SetLogger(base::log::Logger logger) override;

  JobList* jobList() const { return jobList_; }
  void setJobList(JobList* list) { jobList_ = list; }

 protected:
  std::string id_;
  std::string group_;
  int batch_ = 0;
  JobList* jobList_ = nullptr;
  std::optional<base::log::Logger> logger_;
};

}  // namespace tarvik

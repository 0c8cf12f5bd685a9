// The jobs of one run, grouped by command and split into batches.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "tarvik/jobs/job.h"

namespace tarvik {

// Jobs that run at the same time; batches run one after the other.
struct Batch {
  std::string Name;
  base::Duration PreDelay{};
  base::Duration PostDelay{};
};

class JobList {
 public:
  std::map<std::string, std::shared_ptr<Job>> Jobs;
  std::map<std::string, std::vector<std::shared_ptr<Job>>> Groups;
  std::vector<std::shared_ptr<Batch>> Batches;

  // Appends a batch, or replaces the last one while it holds no job. An
  // empty name becomes "#<number of batches>".
  base::Error AddBatch(std::shared_ptr<Batch> batch);
  // Adds the jobs of one command, in instance order, to the last batch and
  // gives them their identifiers and group.
  base::Error AddJobs(const std::vector<std::shared_ptr<Job>>& jobs);
  // base the first time, then base + sep + 1, base + sep + 2...
  std::string MakeID(const std::string& base, const std::string& sep);
  int NextBatchID() { return ++currentID_; }
  // Whether there is a last batch and no job was added to it yet.
  bool LastBatchEmpty() const { return currentBatchEmpty_ && !Batches.empty(); }
  std::vector<std::string> BatcheNames() const;

 private:
  bool currentBatchEmpty_ = false;
  int currentID_ = 0;
  std::map<std::string, int> ids_;
};

}  // namespace tarvik

/*
 * Builds the run's batches and registers jobs by identifier and by group. AddBatch opens the batch
 * that the following AddJobs calls fill, so it has to be called first. currentBatchEmpty_ links
 * the two: AddBatch sets it and AddJobs clears it.
 */
#include "tarvik/jobs/joblist.h"

namespace tarvik {

base::Error JobList::AddBatch(std::shared_ptr<Batch> batch) {
  if (!batch) return base::NewError("nil batch");
  if (!batch->Name.empty()) {
    for (const auto& b : Batches) {
      if (b->Name == batch->Name) {
        return base::Errorf("batch named '%s' already exists", batch->Name.c_str());
      }
    }
  } else {
    // Numbered from the count before insertion: the first unnamed batch is "#0".
    batch->Name = "#" + std::to_string(Batches.size());
  }
  if (currentBatchEmpty_ && !Batches.empty()) {
    Batches.back() = std::move(batch);
  } else {
    Batches.push_back(std::move(batch));
  }
  currentBatchEmpty_ = true;
  return base::Error();
}

base::Error JobList::AddJobs(const std::vector<std::shared_ptr<Job>>& jobs) {
  if (Batches.empty()) return base::NewError("addjob but no batch yet");
  std::string group = "#" + std::to_string(Groups.size());
  std::vector<std::shared_ptr<Job>> members;
  int i = 0;
  for (const auto& job : jobs) {
    ++i;
    if (!job) return base::NewError("func Addjob: nil argument");
    job->SetBatch(static_cast<int>(Batches.size()) - 1);
    currentBatchEmpty_ = false;
    if (!job->ID().empty()) {
      // A job's own identifier becomes the group for it and for later jobs without one. Two jobs,
      // "dl" and unnamed, end up as "dl.1" and "dl.2" in group "dl"; a single job keeps its
      // identifier unnumbered.
      group = job->ID();
    } else {
      job->SetID(group);
    }
    job->SetGroupID(group);
    if (jobs.size() > 1) job->SetID(job->ID() + "." + std::to_string(i));
    if (Jobs.count(job->ID())) return base::Errorf("duplicate job id %s", job->ID().c_str());
    Jobs[job->ID()] = job;
    members.push_back(job);
  }
  if (Groups.count(group)) return base::Errorf("duplicate group id %s", group.c_str());
  Groups[group] = std::move(members);
  return base::Error();
}

std::string JobList::MakeID(const std::string& base, const std::string& sep) {
  auto it = ids_.find(base);
  if (it == ids_.end()) {
    ids_[base] = 0;
    return base;
  }
  // Incremented before use, so the stored 0 yields suffix 1 on the second request.
  return base + sep + std::to_string(++it->second);
}

std::vector<std::string> JobList::BatcheNames() const {
  std::vector<std::string> names;
  for (const auto& b : Batches) names.push_back(b->Name);
  return names;
}

}  // namespace tarvik

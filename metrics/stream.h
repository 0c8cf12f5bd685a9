// The -jsonstream writer: the run as it goes, one compact JSON object per
// line, so that a pipe (jq, a log shipper) sees a long run live.
//
// Every line is an object whose first member, "type", tells its kind:
//   - "sample": one sample of a transfer as it is taken: "id", "gid" and
//     "stream" name the record, then the members of the report's samples;
//   - "record": a transfer when the run collects it (its end), with the
//     members of the report's "Results" records, samples included;
//   - "responsiveness": an rpm test when it ends, with the members of the
//     report's "Responsiveness" records;
//   - "summary": the last line, once every record is in: the report's
//     "version", "samplerate" and "command", then counts and totals.
// docs/schema/stream.schema.json describes every member.
//
// Lines are formatted by the caller and written by a thread of the
// stream's own, so that a slow file never holds an event loop. What waits
// is bounded: a sample that would take the queue over its bound is dropped
// and counted (the summary tells how many); records and the summary are
// always queued (the run's results hold them anyway). A line is written
// whole or not at all: when a write fails (a full disk), a line it cut is
// truncated away where the file allows it, nothing more is written, and
// the error handler is told once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "metrics/metric.h"
#include "metrics/metrics.h"
#include "str/str.h"

namespace metrics {

struct StreamOptions {
  // The anonymizer formats of the addresses in records, as in the report.
  std::string formatV4 = "1";
  std::string formatV6 = "18";
  // The most bytes of lines waiting to be written before samples are dropped.
  std::size_t maxQueued = 4 << 20;
};

class JSONStream final : public SampleListener {
 public:
  // Opens the stream: "-" is standard output, any other name is created or
  // truncated. Fails with the open error.
  static base::Result<std::shared_ptr<JSONStream>> Open(const std::string& path, StreamOptions o = {});
  JSONStream(std::unique_ptr<str::SmartFile> file, std::string path, StreamOptions o);
  ~JSONStream() override;
  JSONStream(const JSONStream&) = delete;
  JSONStream& operator=(const JSONStream&) = delete;

  // Called once with the error that stopped the stream: on the writer's
  // thread for a write, in Close for the close. Set it before the first
  // line.
  void OnError(std::function<void(const base::Error&)> handler);

  void OnSample(const SampleTaken& s) override;
  // A record as the run collects it; records that are not valid (the
  // report leaves them out too) give no line.
  void Record(const Metric& m);
  // The last line: what the report holds, in counts and totals.
  void Summary(const Metrics& results, base::Duration sampleRate, const std::string& command);

  // Writes what waits, stops the writer and closes the file: the error
  // that stopped the stream, or the close's.
  base::Error Close();
  // The error that stopped the stream; none while it writes.
  base::Error Err() const;
  // Samples dropped because the writer fell behind.
  uint64_t Dropped() const;
  const std::string& Path() const { return path_; }

 private:
  // Queues one line (a newline is added); a sample is dropped when the
  // queue is full, and anything after an error.
  void push(std::string line, bool sample);
  void run();
  // Writes the lines of text (each ending with a newline) to the file;
  // the error of a write that failed, after taking back a cut line.
  base::Error writeAll(const std::string& text);

  std::unique_ptr<str::SmartFile> file_;
  std::string path_;
  StreamOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  std::size_t queued_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  base::Error err_;
  uint64_t dropped_ = 0;
  std::function<void(const base::Error&)> onError_;
  std::thread writer_;
};

}  // namespace metrics

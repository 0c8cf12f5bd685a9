// The JSON stream's writer on a pipe: a reader that does not keep up costs
// samples (counted, and told by the summary), never records; a reader that
// went away stops the stream with one error.
#include "metrics/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <sstream>
#include <thread>

namespace {

using metrics::JSONStream;

// Owns only the read end. The write end is handed to the stream's SmartFile, so the destructor
// leaves it alone.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
  }
  // Returns at end of file, which comes only when the write end is closed. It therefore has to run
  // beside whatever closes that end, or it blocks.
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Sample i spans one millisecond and 1000 bytes, with running totals at both ends: sample 5 goes
// from 5000 bytes at 5 ms to 6000 at 6 ms.
metrics::SampleTaken sample(int i) {
  metrics::SampleTaken s{.ID = "s", .GroupID = "s", .Start = base::Time::Now()};
  s.Previous.TotalRead = i * 1000;
  s.Previous.ElapsedTime = std::chrono::milliseconds(i);
  s.Now.TotalRead = (i + 1) * 1000;
  s.Now.ElapsedTime = std::chrono::milliseconds(i + 1);
  return s;
}

std::shared_ptr<metrics::Metric> finished(const std::string& id) {
  auto m = std::make_shared<metrics::Metric>(metrics::Identity{.ID = id});
  m->InitNew();
  m->WriteN(1000);
  (void)m->Close();
  return m;
}

TEST(JSONStream, AReaderThatFallsBehindCostsSamplesNeverRecords) {
  Pipe p;
  auto stream = std::make_shared<JSONStream>(std::make_unique<str::SmartFile>(p.write, false), "pipe",
                                             metrics::StreamOptions{.maxQueued = 4096});
  // Nothing reads yet: the pipe holds 64 KiB, the queue 4 KiB, the rest of
  // the samples cannot wait.
  constexpr int kSamples = 2000;
  // No reader exists yet, so an OnSample that waited for room would hang the test here.
  for (int i = 0; i < kSamples; i++) stream->OnSample(sample(i));
  auto m = finished("r");
  stream->Record(*m);
  metrics::Metrics all;
  all.Append(m);
  stream->Summary(all, std::chrono::milliseconds(1), "cmd");
  std::string text;
  // Started before Close, because the record and summary still queued can only pass through the
  // full pipe once someone drains it.
  std::thread reader([&] { text = p.ReadAll(); });
  EXPECT_FALSE(stream->Close());
  // The thread writes text, so it may be looked at only after the join.
  reader.join();

  std::vector<boost::json::object> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(boost::json::parse(line).as_object());
  // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[lines.size() - 2].at("type"), "record");
  const auto& summary = lines.back();
  EXPECT_EQ(summary.at("type"), "summary");
  EXPECT_EQ(summary.at("records"), 1);
  uint64_t samples = lines.size() - 2;
  EXPECT_GT(stream->Dropped(), 0u);
  EXPECT_EQ(summary.at("droppedsamples").to_number<uint64_t>(), stream->Dropped());
  // Each sample is either written or counted as dropped, so the two add up to 2000.
  EXPECT_EQ(samples + stream->Dropped(), static_cast<uint64_t>(kSamples));
  for (size_t i = 0; i + 2 < lines.size(); i++) EXPECT_EQ(lines[i].at("type"), "sample");
}

TEST(JSONStream, AReaderGoneStopsTheStreamWithOneError) {
  Pipe p;
  ::close(p.read);
  // Keeps the destructor from closing the same number twice, when it may already belong to another
  // descriptor.
  p.read = -1;
  auto stream = std::make_shared<JSONStream>(std::make_unique<str::SmartFile>(p.write, false), "pipe",
                                             metrics::StreamOptions{});
  std::vector<std::string> told;
  std::mutex mu;
  // Registered before the first sample, so that the first failed write is already reported. The
  // lock allows for a call from another thread.
  stream->OnError([&](const base::Error& e) {
    std::lock_guard lock(mu);
    told.push_back(e.Message());
  });
  for (int i = 0; i < 10; i++) stream->OnSample(sample(i));
  auto m = finished("r");
  stream->Record(*m);
  base::Error err = stream->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not write json stream file (pipe): broken pipe");
  // Ten samples and a record were offered, yet the callback ran once, with the same error that
  // Close returns and Err keeps.
  EXPECT_EQ(told, std::vector<std::string>{err.Message()});
  EXPECT_EQ(stream->Err().Message(), err.Message());
}

}  // namespace

/*
 * Turns samples, records and the closing summary into JSON lines on the caller's thread and passes
 * them to a single writer thread through a queue guarded by mu_. push fills the queue, run takes
 * all of it at once, and writeAll writes it with the lock released. The first failure is stored in
 * err_, after which push discards what it is given and the writer ends. Close must let the writer
 * drain the queue and join it before it closes the file.
 */
#include "metrics/stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/json.h"
#include "base/log.h"

namespace metrics {

base::Result<std::shared_ptr<JSONStream>> JSONStream::Open(const std::string& path, StreamOptions o) {
  auto f = str::FileCreate(path);
  if (!f) return f.error();
  return std::make_shared<JSONStream>(std::move(*f), path, std::move(o));
}

JSONStream::JSONStream(std::unique_ptr<str::SmartFile> file, std::string path, StreamOptions o)
    : file_(std::move(file)), path_(std::move(path)), opts_(std::move(o)) {
  // Started in the body, once the members that run uses, mutex and condition variable included,
  // have been constructed.
  writer_ = std::thread([this] { run(); });
}

JSONStream::~JSONStream() { (void)Close(); }

void JSONStream::OnError(std::function<void(const base::Error&)> handler) {
  std::lock_guard lock(mu_);
  onError_ = std::move(handler);
}

void JSONStream::OnSample(const SampleTaken& s) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("type").String("sample");
  w.Key("id").String(s.ID);
  w.Key("gid").String(s.GroupID);
  w.Key("stream").Uint(static_cast<uint64_t>(s.Instance));
  WriteSampleMembers(w, ToSample(s.Start, s.Previous, s.Now));
  w.EndObject();
  push(w.take(), true);
}

void JSONStream::Record(const Metric& m) {
  metrics::Record r = m.Snapshot();
  if (!r.Valid) return;
  base::JSONWriter w;
  w.BeginObject();
  if (r.Responsiveness) {
    w.Key("type").String("responsiveness");
    WriteResponsivenessMembers(w, m);
  } else {
    w.Key("type").String("record");
    ToNetMetric(m, opts_.formatV4, opts_.formatV6).WriteMembers(w);
  }
  w.EndObject();
  push(w.take(), false);
}

void JSONStream::Summary(const Metrics& results, base::Duration sampleRate, const std::string& command) {
  uint64_t records = 0, failed = 0, responsiveness = 0;
  int64_t rx = 0, tx = 0;
  for (const auto& m : results.Metrics) {
    if (!m) continue;
    auto r = m->Snapshot();
    if (!r.Valid) continue;
    if (r.Responsiveness) {
      // An rpm test adds to its own count alone: two transfers, one of them failed, and one rpm
      // test give records 2, failed 1, responsiveness 1.
      responsiveness++;
      continue;
    }
    records++;
    if (r.Error) failed++;
    rx += r.TotalRead;
    tx += r.TotalWrite;
  }
  base::JSONWriter w;
  w.BeginObject();
  w.Key("type").String("summary");
  w.Key("version").Int(1);
  w.Key("date");
  WriteTime(w, base::Time::Now());
  w.Key("samplerate").Uint(static_cast<uint64_t>(sampleRate.count()));
  w.Key("command").String(command);
  w.Key("records").Uint(records);
  w.Key("failed").Uint(failed);
  w.Key("responsiveness").Uint(responsiveness);
  w.Key("rxbytes").Int(rx);
  w.Key("txbytes").Int(tx);
  w.Key("droppedsamples").Uint(Dropped());
  w.EndObject();
  push(w.take(), false);
}

void JSONStream::push(std::string line, bool sample) {
  line += '\n';
  bool firstDrop = false;
  {
    std::lock_guard lock(mu_);
    if (err_ || closing_) return;
    // A queue of exactly maxQueued bytes still fits: with a bound of 1000 and 900 queued, a
    // 100-byte sample (newline included) goes in and a 101-byte one is dropped. The batch being
    // written no longer counts, since run sets queued_ to 0 when it takes it.
    if (sample && queued_ + line.size() > opts_.maxQueued) {
      firstDrop = dropped_++ == 0;
    } else {
      queued_ += line.size();
      lines_.push_back(std::move(line));
    }
  }
  if (firstDrop) {
    base::log::Global().Warn().Msgf("json stream (%s) falls behind: samples are dropped", path_.c_str());
    return;
  }
  wake_.notify_one();
}

void JSONStream::run() {
  // A reader that went away is an error of the stream, told as such, not
  // a signal that ends the process.
  sigset_t pipe;
  // The mask is this thread's own. A SIGPIPE raised by write goes to the thread that wrote, so
  // with it blocked write returns EPIPE instead.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::string text;
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !lines_.empty() || closing_; });
      if (lines_.empty()) return;  // closing, and everything is written
      batch.swap(lines_);
      queued_ = 0;
    }
    text.clear();
    for (const auto& l : batch) text += l;
    base::Error err = writeAll(text);
    if (!err) continue;
    std::function<void(const base::Error&)> handler;
    {
      std::lock_guard lock(mu_);
      err_ = err;
      lines_.clear();
      handler = onError_;
    }
    // Called without mu_ held, so the handler may ask Err or Dropped. It must not be the first to
    // call Close, which would join the very thread it runs on.
    if (handler) handler(err);
    return;
  }
}

base::Error JSONStream::writeAll(const std::string& text) {
  int fd = file_->Fd();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int e = n == 0 ? EIO : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {  // standard output may be shared and non-blocking
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // The lines written whole stay; a cut one is taken back. Only a
    // regular file can take it back; elsewhere a write that fails moved
    // nothing (a full device, a closed pipe).
    std::size_t whole = 0;
    // rfind includes the position it starts from, hence done - 1. For the text ab, newline, cd,
    // newline with done at 4, the last newline written is at index 2, so whole is 3 and one byte
    // is taken back.
    if (done > 0) {
      std::size_t nl = text.rfind('\n', done - 1);
      whole = nl == std::string::npos ? 0 : nl + 1;
    }
    struct stat st {};
    if (whole < done && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= 0) {
        // Counted back from the current offset, so earlier batches stay: with end at 1004 and one
        // cut byte, keep is 1003. ftruncate does not move the offset, hence the lseek after it.
        off_t keep = end - static_cast<off_t>(done - whole);
        if (::ftruncate(fd, keep) == 0) ::lseek(fd, keep, SEEK_SET);
      }
    }
    return base::Wrapf(str::SysError(e), "could not write json stream file (%s): %w", path_.c_str());
  }
  return {};
}

base::Error JSONStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return err_;
    closed_ = true;
    closing_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  std::function<void(const base::Error&)> handler;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    // run has already told the handler of a write error, so it is only returned here.
    if (err_) return err_;
    if (base::Error e = file_->Close()) {
      err_ = base::Wrapf(e, "could not close json stream file (%s): %w", path_.c_str());
      handler = onError_;
    }
    err = err_;
  }
  if (handler) handler(err);
  return err;
}

base::Error JSONStream::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

uint64_t JSONStream::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace metrics

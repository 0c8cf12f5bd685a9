#include "base/loops.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

namespace asio = boost::asio;

namespace base {

struct LoopPool::Loop {
  asio::io_context io{1};
  // Without this guard run() would return, and the thread end, as soon as the loop had no work.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

LoopPool::LoopPool(int n) {
  if (n < 1) n = 1;
  for (int i = 0; i < n; i++) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([l = loop.get()] { l->io.run(); });
    loops_.push_back(std::move(loop));
  }
}

LoopPool::~LoopPool() { Stop(); }

asio::any_io_executor LoopPool::Next() {
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
  return loops_[i % loops_.size()]->io.get_executor();
}

std::vector<asio::any_io_executor> LoopPool::All() const {
  std::vector<asio::any_io_executor> all;
  for (const auto& l : loops_) all.push_back(l->io.get_executor());
  return all;
}

void LoopPool::Stop() {
  // Every loop is told to stop before any join. The joinable test lets the destructor call Stop
  // again after StopLoops.
  for (auto& l : loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

namespace {
std::atomic<LoopPool*> started{nullptr};

// The CPUs this process may run on: a server pinned with taskset to two
// cores runs two loops, not one per core of the machine.
int usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::atomic<LoopPool*> controlStarted{nullptr};
}  // namespace

LoopPool& Loops() {
  static LoopPool pool(std::max(2, usableCPUs()));
  started = &pool;
  return pool;
}

LoopPool& ControlLoop() {
  static LoopPool pool(1);
  controlStarted = &pool;
  return pool;
}

boost::asio::thread_pool& BlockingPool() {
  // Never destroyed: a call still blocked at exit must not hold the exit up.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

void StopLoops() {
  if (LoopPool* pool = started.load()) pool->Stop();
  if (LoopPool* pool = controlStarted.load()) pool->Stop();
}

}  // namespace base

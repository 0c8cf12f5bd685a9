// A counter of pending tasks that can be awaited, as Go's sync.WaitGroup.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta);
  void Done() { Add(-1); }
  int Count() const;

  // Completes when the counter is zero. The executor of the awaiting
  // coroutine must not run handlers concurrently.
  boost::asio::awaitable<void> Wait();

  // Blocks the calling thread until the counter is zero (never call it on
  // an event-loop thread).
  void WaitBlocking();

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace base

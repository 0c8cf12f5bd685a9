// The event loops the jobs run on: one io_context per thread, jobs and
// connections placed round robin, so that the coroutines of one job never
// run concurrently with each other.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {

class LoopPool {
 public:
  // n loops (at least 1), each run by a thread of its own.
  explicit LoopPool(int n);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The next loop, round robin.
  boost::asio::any_io_executor Next();
  int Size() const { return static_cast<int>(loops_.size()); }
  // Stops every loop and joins the threads (also done by the destructor).
  void Stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

// The process-wide pool: one loop per hardware thread, at least 2.
LoopPool& Loops();
// Stops and joins the process-wide pool if it was ever started: what still
// runs on it ends before the program's static objects are destroyed.
void StopLoops();

// A few threads for calls that may block (the file system): an event loop
// never makes such a call itself. The pool lives as long as the process.
boost::asio::thread_pool& BlockingPool();

// Runs f on pool (the blocking pool unless another is named); the calling
// coroutine resumes on its own executor with f's result. Pass a named
// function object (GCC 12 destroys the captures of a temporary lambda
// inside a co_await expression twice).
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> Blocking(F&& f,
                                                                       boost::asio::thread_pool& pool = BlockingPool()) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return boost::asio::co_spawn(
      pool, [f = std::forward<F>(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace base

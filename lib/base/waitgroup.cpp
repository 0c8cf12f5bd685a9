#include "base/waitgroup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>

namespace asio = boost::asio;

namespace base {

void WaitGroup::Add(int delta) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    count_ += delta;
    if (count_ < 0) std::abort();  // more Done than Add: a programming error
    if (count_ == 0) wake.swap(waiters_);
  }
  // Called without mu_, so a waiter may use the group again.
  for (auto& fn : wake) fn();
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

asio::awaitable<void> WaitGroup::Wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) co_return;
    // The waiting coroutine owns its timer: a wait that was given up (a
    // time limit won) leaves a waiter behind that must neither keep the
    // timer alive past its event loop nor touch it once it is gone.
    waiters_.push_back([weak = std::weak_ptr<asio::steady_timer>(timer), ex] {
      if (weak.expired()) return;
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void WaitGroup::WaitBlocking() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;
    waiters_.push_back([&] {
      // Holding m through the notify keeps cv alive until the call ends.
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    });
  }
  std::unique_lock l(m);
  cv.wait(l, [&] { return done; });
}

}  // namespace base

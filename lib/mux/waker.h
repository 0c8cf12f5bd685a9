// Wakes the coroutines of one event loop that wait on it, or lets each go
// at its deadline; a notification that comes before a wait is kept for it.
// Waiters check their condition again after every wake. The streams of
// HTTP/2, HTTP/3 and QUIC and their connections' loops wait on these.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace mux {

using Clock = std::chrono::steady_clock;

class Waker {
 public:
  explicit Waker(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void Notify() {
    set_ = true;
    if (waiting_ > 0) timer_.cancel();
  }

  // Waits for Notify or the deadline: true when notified. Coroutines that
  // wait at the same time must give the same deadline (setting another one
  // would cancel the others' waits).
  boost::asio::awaitable<bool> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (!set_) {
      if (waiting_ == 0 || timer_.expiry() != deadline) timer_.expires_at(deadline);
      // Counted down also when the wait is cancelled from outside (the
      // coroutine then ends with an exception).
      struct Count {
        int& n;
        explicit Count(int& n) : n(n) { n++; }
        ~Count() { n--; }
      } count(waiting_);
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::exchange(set_, false);
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
  int waiting_ = 0;
};

}  // namespace mux

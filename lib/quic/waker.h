// Wakes one waiting coroutine of the endpoint's loop, or lets it go at a
// deadline; a notification that comes before the wait is kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace quic {

using Clock = std::chrono::steady_clock;

class Waker {
 public:
  explicit Waker(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  void Notify() {
    set_ = true;
    if (waiting_) timer_.cancel();
  }

  // Waits for Notify or the deadline: true when notified.
  boost::asio::awaitable<bool> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (!set_) {
      timer_.expires_at(deadline);
      waiting_ = true;
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      waiting_ = false;
    }
    co_return std::exchange(set_, false);
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
  bool waiting_ = false;
};

}  // namespace quic

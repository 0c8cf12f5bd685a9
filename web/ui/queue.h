// A bounded message queue between tasks on any threads: senders never
// wait (a full or closed queue refuses), one receiver waits for messages.
// Closing keeps what is queued: the receiver takes it, then sees the end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ui {

template <class T>
class Queue {
 public:
  Queue(boost::asio::any_io_executor ex, std::size_t capacity) : capacity_(capacity), wake_(ex, 1) {}

  // Adds v unless the queue is full or closed; thread-safe, never waits.
  bool TryPush(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
  }

  // Refuses every later message; thread-safe, idempotent.
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    wake_.try_send(boost::system::error_code{});
  }

  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Closed, and nothing left to take.
  bool Done() const {
    std::lock_guard l(mu_);
    return closed_ && items_.empty();
  }

  std::size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

  // Completes when a message waits or the queue is closed. It takes
  // nothing (TryPop does), so a wait cancelled by `||` loses no message.
  boost::asio::awaitable<void> Wait() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_ || !items_.empty()) co_return;
      }
      auto [ec] = co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) co_return;
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  // Holds one pending wake-up: a push between the receiver's check and its
  // wait is not missed.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

}  // namespace ui

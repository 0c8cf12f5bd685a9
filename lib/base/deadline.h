// A time limit for I/O that must not outlive what it guards: when it
// passes it runs an action (closing a socket, so that whatever operation
// waits on it fails), but never after Clear, after a later Set or once the
// Deadline is gone, even when the timer had already fired and its handler
// was waiting in the loop's queue. The timer's handler holds only a weak
// guard of the state it touches.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/duration.h"

namespace base {

class Deadline {
 public:
  // expire runs on ex's loop when a deadline passes; it may touch whatever
  // lives as long as this object.
  Deadline(boost::asio::any_io_executor ex, std::function<void()> expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Arms the deadline (replacing an armed one) and forgets an earlier expiry.
  void Set(Clock::time_point at);
  void SetAfter(Duration d) { Set(Clock::now() + d); }
  // Disarms it: the action of the armed deadline will not run.
  void Clear();
  // The latest deadline armed by Set passed and ran the action.
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::function<void()> fn) : timer(ex), expire(std::move(fn)) {}
    boost::asio::steady_timer timer;
    std::function<void()> expire;
    uint64_t armed = 0;  // counts Set and Clear: a handler of an older one does nothing
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace base

/*
 * Each Set and Clear raises a counter in the shared state, and the timer's handler runs the action
 * only if that state still exists and the counter equals the value it captured.
 */
#include "base/deadline.h"

namespace base {

Deadline::Deadline(boost::asio::any_io_executor ex, std::function<void()> expire)
    : state_(std::make_shared<State>(std::move(ex), std::move(expire))) {}

Deadline::~Deadline() { Clear(); }

void Deadline::Set(Clock::time_point at) {
  State& s = *state_;
  s.armed++;
  s.expired = false;
  s.timer.expires_at(at);
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), armed = s.armed](const boost::system::error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || s->armed != armed) return;
    s->expired = true;
    s->expire();
  });
}

void Deadline::Clear() {
  state_->armed++;
  state_->timer.cancel();
}

}  // namespace base

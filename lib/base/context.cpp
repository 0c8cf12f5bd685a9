#include "base/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace base {

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(Private{});
  return background;
}

ContextPtr Context::child(const ContextPtr& parent) {
  auto c = std::make_shared<Context>(Private{});
  if (parent) {
    c->deadline_ = parent->Deadline();
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    c->parentCallback_ = parent->OnDone([weak, parent = parent.get()] {
      if (auto self = weak.lock()) self->end(parent->Err());
    });
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return child(parent); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, asio::any_io_executor ex,
                                 Clock::time_point deadline) {
  ContextPtr c = child(parent);
  if (c->deadline_ && *c->deadline_ <= deadline) return c;  // the parent ends first
  c->deadline_ = deadline;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  std::weak_ptr<Context> weak = c;
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end(ErrDeadlineExceeded);
  });
  c->timer_ = timer;
  // Stop the timer as soon as the context ends some other way.
  c->OnDone([t = std::weak_ptr<asio::steady_timer>(timer), ex] {
    // The context may end on another thread, so the cancel is posted to the timer's executor.
    asio::post(ex, [t] {
      if (auto timer = t.lock()) timer->cancel();
    });
  });
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, asio::any_io_executor ex,
                                Duration timeout) {
  return WithDeadline(parent, std::move(ex),
                      Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context::~Context() {
  if (parent_ && parentCallback_) parent_->RemoveOnDone(parentCallback_);
}

bool Context::IsDone() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::end(const Error& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = reason ? reason : ErrCanceled;
    // The callbacks are taken out under the lock but run without it: a child's callback calls Err
    // on this context, which locks mu_ again.
    callbacks.swap(callbacks_);
  }
  // Children register callbacks here, so this also ends them.
  for (auto& [id, fn] : callbacks) fn();
}

Context::CallbackId Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids of stored callbacks start at 1, so RemoveOnDone can ignore 0.
  return 0;
}

void Context::RemoveOnDone(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

asio::awaitable<void> Context::Wait() {
  if (IsDone()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // This timer does not expire in practice; cancelling it is what wakes the coroutine.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The callback may run on another thread: the cancel is posted to the
  // timer's own executor, where it runs after the wait below has started.
  OnDoneGuard guard(shared_from_this(), [timer, ex] {
    asio::post(ex, [timer] { timer->cancel(); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace base

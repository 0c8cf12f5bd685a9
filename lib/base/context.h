// Cancellation contexts: a shared, cancellable, optionally deadlined object
// with a reason, children and an awaitable end, in the manner of Go's
// context package.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = uint64_t;

  // A context that is never cancelled.
  static ContextPtr Background();
  // A child that ends with its parent or when Cancel is called.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends with ErrDeadlineExceeded at the deadline; the
  // deadline timer runs on ex.
  static ContextPtr WithDeadline(const ContextPtr& parent, boost::asio::any_io_executor ex,
                                 Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, boost::asio::any_io_executor ex,
                                Duration timeout);

  // Only for make_shared inside this class (one allocation per context).
  struct Private {
    explicit Private() = default;
  };
  explicit Context(Private) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) with ErrCanceled; later calls do nothing.
  void Cancel() { end(ErrCanceled); }
  bool IsDone() const;
  // ErrCanceled or ErrDeadlineExceeded once ended, no error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context ends, on the thread that ends it (at once
  // when it already has). fn must be cheap and thread-safe: post to an
  // executor to touch its objects.
  CallbackId OnDone(std::function<void()> fn);
  // Forgets a callback that has not run yet.
  void RemoveOnDone(CallbackId id);

  // Completes when the context ends (or when the awaiting operation is
  // cancelled, for example by the other side of `a || b`). The executor of
  // the awaiting coroutine must not run handlers concurrently.
  boost::asio::awaitable<void> Wait();

 private:
  void end(const Error& reason);
  static ContextPtr child(const ContextPtr& parent);

  mutable std::mutex mu_;
  Error err_;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  std::optional<Clock::time_point> deadline_;
  ContextPtr parent_;
  CallbackId parentCallback_ = 0;
  std::shared_ptr<void> timer_;  // the deadline timer, when there is one
};

// Removes a callback when it goes out of scope.
class OnDoneGuard {
 public:
  OnDoneGuard(ContextPtr ctx, std::function<void()> fn)
      : ctx_(std::move(ctx)), id_(ctx_->OnDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_->RemoveOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  ContextPtr ctx_;
  Context::CallbackId id_;
};

}  // namespace base

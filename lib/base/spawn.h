// Starting a coroutine whose failure matters: an exception that ends it is
// logged instead of vanishing (asio::detached drops it) or ending the
// process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"

namespace base {

// Logs "<what> failed: <reason>" at warning level on log when e holds an
// exception.
void LogFailure(const log::Logger& log, const std::string& what, std::exception_ptr e);

// Runs task on ex; an exception that ends it is logged on log.
template <class Executor>
void Spawn(const Executor& ex, boost::asio::awaitable<void> task, log::Logger log, std::string what) {
  boost::asio::co_spawn(ex, std::move(task), [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
    if (e) LogFailure(log, what, e);
  });
}

// Runs task on ex like Spawn, for a coroutine that lives as long as an
// object does (a connection's loop, a ticker): self is held from this call
// until the coroutine has ended, so that the object outlives every step of
// it, whoever else drops it meanwhile.
template <class T, class Executor>
void SpawnOwned(std::shared_ptr<T> self, const Executor& ex, boost::asio::awaitable<void> task, log::Logger log,
                std::string what) {
  boost::asio::co_spawn(ex, std::move(task),
                        [self = std::move(self), log = std::move(log), what = std::move(what)](std::exception_ptr e) {
                          if (e) LogFailure(log, what, e);
                        });
}

}  // namespace base

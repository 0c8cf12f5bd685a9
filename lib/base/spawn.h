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

// Runs task on ex holding owner from now until the task ends: a coroutine
// of owner's that has not begun when the last other reference goes still
// finds its object.
template <class Owner, class Executor>
void SpawnOwned(std::shared_ptr<Owner> owner, const Executor& ex, boost::asio::awaitable<void> task, log::Logger log,
                std::string what) {
  boost::asio::co_spawn(ex, std::move(task),
                        [owner = std::move(owner), log = std::move(log), what = std::move(what)](std::exception_ptr e) {
                          if (e) LogFailure(log, what, e);
                        });
}

}  // namespace base

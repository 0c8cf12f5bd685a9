// The message hub of the web user interface: one task owns the set of
// connected pages (clients); pages register and unregister, and every
// broadcast message is offered to each page's send queue. A page whose
// queue is full (kSendQueue messages waiting) is dropped, never waited for;
// the last page leaving ends the hub's job.
//
// Register, Unregister and Broadcast travel in order through one inbox and
// never make the sender wait: log records and command output are written
// by synchronous writers on event loops.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "web/ui/queue.h"

namespace ui {

inline constexpr std::size_t kSendQueue = 256;

class Hub;

// One connected page: its queue of outgoing messages. The connection's
// sending task drains Send; the hub closes it when the page leaves or is
// dropped.
struct Client {
  explicit Client(Hub* hub);
  Hub* hub;
  Queue<std::string> Send;
};
using ClientPtr = std::shared_ptr<Client>;

class Hub {
 public:
  explicit Hub(boost::asio::any_io_executor ex);
  boost::asio::any_io_executor executor() const { return ex_; }

  // Runs one command line sent by a page (set by the job before Run).
  std::function<boost::asio::awaitable<void>(std::string)> Execute;

  // Thread-safe; false once the hub has stopped (or its inbox overflows).
  bool Register(ClientPtr c);
  bool Unregister(ClientPtr c);
  bool Broadcast(std::string message);

  // The hub task: runs until ctx ends; cancel is called when the last
  // registered client unregisters. On the way out every client's queue is
  // closed and the inbox refuses further messages.
  boost::asio::awaitable<void> Run(base::ContextPtr ctx, std::function<void()> cancel);

 private:
  struct Event {
    enum Kind { Register, Unregister, Broadcast } kind;
    ClientPtr client;
    std::string message;
  };

  boost::asio::any_io_executor ex_;
  Queue<Event> inbox_;
  std::set<ClientPtr> clients_;  // the hub task's alone
};

}  // namespace ui

/*
 * Passes messages to connected pages through a single task. Register, Unregister and Broadcast
 * only queue an event and report whether the inbox took it; Run takes the events one by one and
 * alone touches clients_, which therefore needs no lock.
 */
#include "web/ui/hub.h"

#include <vector>

namespace ui {

namespace {

// Far more than pages and loops produce between two turns of the hub task,
// which never waits on anything but its inbox.
constexpr std::size_t kInbox = 1 << 16;

}  // namespace

Client::Client(Hub* hub) : hub(hub), Send(hub->executor(), kSendQueue) {}

Hub::Hub(boost::asio::any_io_executor ex) : ex_(ex), inbox_(ex, kInbox) {}

bool Hub::Register(ClientPtr c) { return inbox_.TryPush(Event{Event::Register, std::move(c), {}}); }

bool Hub::Unregister(ClientPtr c) { return inbox_.TryPush(Event{Event::Unregister, std::move(c), {}}); }

bool Hub::Broadcast(std::string message) {
  return inbox_.TryPush(Event{Event::Broadcast, nullptr, std::move(message)});
}

boost::asio::awaitable<void> Hub::Run(base::ContextPtr ctx, std::function<void()> cancel) {
  // When ctx ends, closing the inbox wakes a Run that is waiting for events.
  base::OnDoneGuard stop(ctx, [this] { inbox_.Close(); });
  while (!ctx->IsDone()) {
    co_await inbox_.Wait();
    if (ctx->IsDone()) break;
    auto ev = inbox_.TryPop();
    if (!ev) {
      if (inbox_.Done()) break;
      continue;
    }
    switch (ev->kind) {
      case Event::Register:
        clients_.insert(ev->client);
        break;
      case Event::Unregister:
        // A client dropped earlier for a full queue is no longer in the set, so its later
        // Unregister neither closes nor cancels anything.
        if (clients_.erase(ev->client) > 0) {
          ev->client->Send.Close();
          if (clients_.empty() && cancel) cancel();
        }
        break;
      case Event::Broadcast: {
        // Slow clients are collected first because erasing during the loop would invalidate its
        // iterator.
        std::vector<ClientPtr> slow;
        for (const auto& c : clients_) {
          if (!c->Send.TryPush(ev->message)) slow.push_back(c);
        }
        for (const auto& c : slow) {
          clients_.erase(c);
          c->Send.Close();
        }
        break;
      }
    }
  }
  inbox_.Close();
  for (const auto& c : clients_) c->Send.Close();
  clients_.clear();
}

}  // namespace ui

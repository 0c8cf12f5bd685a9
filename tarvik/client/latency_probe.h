// Latency under load: the round trip of a small request (HEAD of the
// target) on a connection of its own, measured before a transfer starts
// (idle) and at a steady period while it runs. A queue that fills on the
// path while the transfer runs shows as the difference.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/waitgroup.h"
#include "http/client/roundtrip.h"

namespace tarvik {

class LatencyProbe {
 public:
  // transport: a round-tripper whose connections serve the probes only;
  // close: what releases it (may be empty).
  LatencyProbe(std::shared_ptr<http::RoundTripper> transport, std::function<base::Error()> close,
               boost::urls::url target, std::vector<std::pair<std::string, std::string>> headers,
               base::log::Logger log);
  ~LatencyProbe();

  // Opens the connection with a first request, then takes n idle round
  // trips.
  boost::asio::awaitable<void> Idle(base::ContextPtr ctx, int n = 3);
  // Probes every period until Stop; a probe that has not returned when the
  // next is due delays it (probes never pile up).
  void Start(boost::asio::any_io_executor ex, base::ContextPtr ctx, base::Duration period);
  // Ends the probing and waits for the probe on its way.
  boost::asio::awaitable<void> Stop();

  const std::vector<base::Duration>& IdleRTT() const { return state_->idle; }
  const std::vector<base::Duration>& LoadedRTT() const { return state_->loaded; }

 private:
  struct State {
    std::shared_ptr<http::RoundTripper> transport;
    http::HTTPRequest head;
    base::log::Logger log;
    std::vector<base::Duration> idle, loaded;
    base::ContextPtr ctx;  // the probing's own, cancelled by Stop
    base::WaitGroup running;
  };
  static boost::asio::awaitable<base::Result<base::Duration>> once(std::shared_ptr<State> st, base::ContextPtr ctx);
  static boost::asio::awaitable<void> loop(std::shared_ptr<State> st, base::Duration period);

  std::shared_ptr<State> state_;
  std::function<base::Error()> close_;
};

}  // namespace tarvik

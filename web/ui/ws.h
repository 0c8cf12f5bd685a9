// The WebSocket endpoint of the web user interface ("/ws"): one connection
// per page, with a receiving task that runs each text message as a command
// line and a sending task that drains the page's queue of the hub.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "http/server/site_guard.h"
#include "http/common/types.h"
#include "web/ui/hub.h"

namespace ui {

inline constexpr std::size_t kMaxMessage = 512;                  // longer messages end the connection
inline constexpr std::chrono::seconds kPongWait{60};              // read deadline, moved by every pong
inline constexpr std::chrono::seconds kPingPeriod{54};            // pings keep the page's pongs coming
inline constexpr std::chrono::seconds kWriteWait{10};             // deadline of one write

// A page's command line: line feeds become spaces, surrounding white space
// goes.
std::string CommandLine(std::string_view message);

// Takes the first waiting message and every other one already waiting,
// joined by line feeds: what the sending task writes as one WebSocket
// message. None when nothing waits.
std::optional<std::string> TakeBatch(Queue<std::string>& q);

// Serves one upgrade request: 403 for what guard refuses (a Host that is
// not ours, an Origin of another site: any web site a user visits could
// otherwise open the interface's socket and run commands), 400 for a request
// that is not a WebSocket handshake (or comes over HTTP/2 or HTTP/3); then
// registers a client with hub, broadcasts "server version = <version>" and
// runs the two tasks until the connection ends.
boost::asio::awaitable<void> ServeWS(std::shared_ptr<Hub> hub, std::string version, base::log::Logger log,
                                     const http::SiteGuard& guard, http::ServerRequest& req,
                                     http::ResponseWriter& w);

}  // namespace ui

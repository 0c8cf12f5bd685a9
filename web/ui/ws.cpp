#include "web/ui/ws.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include "base/deadline.h"
#include "base/error.h"
#include "base/text.h"
#include "http/common/upgrade.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace ui {

namespace {

using WS = websocket::stream<http::UpgradedStream>;
using base::Deadline;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The error a read ends with, as the caller reports it: only a close by the
// page with another code than "going away" (1001) or "abnormal" (1006).
base::Error readError(const boost::system::error_code& ec, const websocket::close_reason& reason) {
  // Other failures, such as a lost connection or one closed by a deadline, count as a normal end.
  // A close with code 1000 and reason "bye" is reported as "websocket: close 1000 bye".
  if (ec != websocket::error::closed) return base::Error();
  if (reason.code == websocket::close_code::going_away || reason.code == 1006) return base::Error();
  std::string text = base::Sprintf("websocket: close %d", static_cast<int>(reason.code));
  if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str(), reason.reason.size());
  return base::NewError(text);
}

asio::awaitable<base::Error> readPump(WS& ws, ClientPtr c, Hub& hub) {
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, [&ws] { ws.next_layer().Close(); });
  deadline.SetAfter(kPongWait);
  ws.control_callback([&deadline](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) deadline.SetAfter(kPongWait);
  });
  beast::flat_buffer buf;
  base::Error err;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec) {
      err = readError(ec, ws.reason());
      break;
    }
    std::string line = CommandLine(beast::buffers_to_string(buf.data()));
    // The page cannot answer pings while its command runs: the command's
    // own time does not count against it.
    deadline.Clear();
    if (hub.Execute) {
      // Named apart from the co_await: GCC 12 destroys the temporaries of
      // a co_await expression twice (a context held by the command was
      // released once too often).
      auto command = hub.Execute(std::move(line));
      co_await std::move(command);
    }
    deadline.SetAfter(kPongWait);
  }
  deadline.Clear();
  ws.control_callback();
  hub.Unregister(c);
  // Also when the hub has stopped: the sending task must end.
  c->Send.Close();
  ws.next_layer().Close();
  co_return err;
}

asio::awaitable<base::Error> writePump(WS& ws, ClientPtr c) {
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, [&ws] { ws.next_layer().Close(); });
  asio::steady_timer ping(ex);
  ping.expires_after(kPingPeriod);
  base::Error err;
  for (;;) {
    auto wait = c->Send.Wait();
    auto tick = ping.async_wait(kAwait);
    // Whichever finishes first cancels the other. Cancelling the wait leaves the timer's expiry as
    // it was, so messages do not restart the ping period.
    co_await (std::move(wait) || std::move(tick));
    if (auto batch = TakeBatch(c->Send)) {
      ws.text(true);
      deadline.SetAfter(kWriteWait);
      auto [ec, n] = co_await ws.async_write(asio::buffer(*batch), kAwait);
      deadline.Clear();
      if (ec) {
        err = base::FromCode(ec);
        break;
      }
      continue;
    }
    // Done is true only for a closed queue that is also empty, so messages queued before the close
    // are still sent.
    if (c->Send.Done()) {
      // The page is leaving or was dropped: a close that finds the
      // connection already closing is no failure.
      deadline.SetAfter(kWriteWait);
      co_await ws.async_close(websocket::close_code::normal, kAwait);
      deadline.Clear();
      break;
    }
    // The clock is asked because the wait may also have ended for the queue; a ping goes out only
    // when its time has come.
    if (ping.expiry() <= std::chrono::steady_clock::now()) {
      deadline.SetAfter(kWriteWait);
      auto [ec] = co_await ws.async_ping({}, kAwait);
      deadline.Clear();
      if (ec) {
        err = base::FromCode(ec);
        break;
      }
      ping.expires_after(kPingPeriod);
    }
  }
  ping.cancel();
  ws.next_layer().Close();
  co_return err;
}

// Beast's upgrade check and handshake want its own request type, so the parsed request is copied
// into one.
beast::http::request<beast::http::empty_body> beastRequest(const http::ServerRequest& req) {
  beast::http::request<beast::http::empty_body> r;
  r.method_string(req.Method);
  r.target(req.Target);
  // Beast writes a version as major times ten plus minor, so HTTP/1.1 is 11.
  r.version(req.Proto == "HTTP/1.0" ? 10 : 11);
  // insert adds a field beside others of the same name, where set would replace them.
  for (const auto& [k, v] : req.Headers) r.insert(k, v);
  return r;
}

}  // namespace

std::optional<std::string> TakeBatch(Queue<std::string>& q) {
  auto batch = q.TryPop();
  if (!batch) return batch;
  // Everything waiting goes into one message: "a" and "b" are sent as "a\nb".
  while (auto more = q.TryPop()) {
    *batch += '\n';
    *batch += *more;
  }
  return batch;
}

std::string CommandLine(std::string_view message) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!message.empty() && space(message.front())) message.remove_prefix(1);
  while (!message.empty() && space(message.back())) message.remove_suffix(1);
  std::string line(message);
  // Trimming came first, so only inner line ends turn into spaces: " run\nall \n" becomes "run
  // all".
  for (char& ch : line) {
    if (ch == '\n') ch = ' ';
  }
  return line;
}

asio::awaitable<void> ServeWS(std::shared_ptr<Hub> hub, std::string version, base::log::Logger log,
                              const http::SiteGuard& guard, http::ServerRequest& req, http::ResponseWriter& w) {
  // Checked before the upgrade, while an ordinary HTTP reply can still be sent.
  if (base::Error e = guard.Check(req)) {
    log.Warn().Err(e).Msg("ws upgrade refused");
    co_await http::HTTPErrorReply(w, "Forbidden", 403);
    co_return;
  }
  auto breq = beastRequest(req);
  std::unique_ptr<http::UpgradedStream> up;
  // The connection is taken over only for a real upgrade request; otherwise up stays null and the
  // page gets a 400.
  if (websocket::is_upgrade(breq)) up = req.Upgrade();
  if (!up) {
    log.Error().Msg("ws upgrade error");
    co_await http::HTTPErrorReply(w, "Bad Request", 400);
    co_return;
  }
  WS ws(std::move(*up));
  ws.read_message_max(kMaxMessage);
  // Beast names itself and its version in the 101 unless the field is
  // set: our own name, without a version.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(boost::beast::http::field::server, "tarvik"); }));
  auto ex = co_await asio::this_coro::executor;
  {
    // A peer that stalls in the handshake has its transport closed after kWriteWait, which makes
    // async_accept fail.
    Deadline handshake(ex, [&ws] { ws.next_layer().Close(); });
    handshake.SetAfter(kWriteWait);
    auto [ec] = co_await ws.async_accept(breq, kAwait);
    handshake.Clear();
    if (ec) {
      log.Error().Err(base::FromCode(ec)).Msg("ws upgrade error");
      ws.next_layer().Close();
      co_return;
    }
  }
  auto c = std::make_shared<Client>(hub.get());
  if (!hub->Register(c)) {
    ws.next_layer().Close();
    co_return;
  }
  // The inbox keeps its order, so the new client is in the set before this line is handed out. As
  // a broadcast it also reaches the pages already connected.
  hub->Broadcast("server version = " + version);
  auto reading = readPump(ws, c, *hub);
  auto writing = writePump(ws, c);
  // Both pumps hold references to ws, so it must stay alive until the two have finished.
  auto [readErr, writeErr] = co_await (std::move(reading) && std::move(writing));
  if (writeErr) log.Error().Err(writeErr).Msg("writepump error");
  if (readErr) log.Error().Err(readErr).Msg("readpump error");
}

}  // namespace ui

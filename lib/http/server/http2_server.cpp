#include "http/server/http2_server.h"
#include "http/server/session_gauge.h"
#include "http/client/dialer.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.h"
#include "base/text.h"
#include "http/server/stream_writer.h"

namespace asio = boost::asio;

namespace http {

namespace {

class ServerConn;

// One request and its response on one stream.
class ServerStream final : public h2::Stream, public StreamResponse {
 public:
  ServerStream(ServerConn& conn, int32_t streamID);

  // Request head collection, from the session's callbacks.
  int AddHeader(std::string_view name, std::string_view value);
  // The head is complete: false when the request is not one to serve.
  bool Prepare() {
    if (!head.Finish(*this, !inEnd)) return false;
    refusal = head.refusal;
    return true;
  }
  // The stream is over (closed, reset, or its handler done): the deadline
  // stops and the request's context ends.
  void Cancel() {
    StopDeadline();
    Ctx->Cancel();
  }

  int refusal = 0;  // the head broke a limit: 431 or 414, no handler
  bool handlerDone = false;

  std::optional<network::TransportStats> TransportStats() override;

 protected:
  void submitContinue() override;
  bool canSubmit() const override;
  void submitResponse(Fields fields, bool withBody) override;
  void dropUnreadBody() override;
  asio::awaitable<base::Result<std::size_t>> receive(std::span<char> buf) override;
  asio::awaitable<base::Error> send(std::span<const char> data) override;
  void endBody() override;
  bool streamClosed() const override { return closed; }
  std::weak_ptr<const void> streamRef() const override { return weak_from_this(); }
  std::weak_ptr<const void> sessionRef() const override;
  bool expire() override;
  void abortConnection() override;

 private:
  ServerConn& conn_;
};

class ServerConn final : public h2::Session {
 public:
  ServerConn(asio::any_io_executor ex, h2::ByteStream& io, const SessionConfig& config, ConnectionSet& conns,
             ConnectionSet::Conn& conn, H2ConnFacts facts)
      : h2::Session(std::move(ex), io, true),
        config(config), conns(conns), entry(conn), facts(facts), idleTimer_(ex_), allDone_(ex_) {}

  const SessionConfig& config;
  ConnectionSet& conns;
  ConnectionSet::Conn& entry;
  H2ConnFacts facts;

  // The connection's TCP view. The streams that end together (the answers
  // of one write, woken by its end) share one reading: the socket saw no
  // traffic of ours between their looks, and the reading is fresh.
  std::optional<network::TransportStats> TCPStats() {
    auto now = std::chrono::steady_clock::now();
    if (!stats_ || statsRound_ != IORound() || now - statsAt_ > kStatsReuse) {
      stats_ = tcpStats_.Read(facts.socket->native_handle());
      statsRound_ = IORound();
      statsAt_ = now;
    }
    return stats_;
  }

  void SubmitSettings() {
    limitHeaderBlocks(kHeadDecodeFactor * config.limits.headerBlock);
    submitSettings({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                    {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(config.limits.headerBlock)}});
  }

  // Stream 1 of an upgraded connection: its request came over HTTP/1.1.
  bool StartUpgraded(const H2Upgrade& up) {
    bool head = up.method == "HEAD";
    if (nghttp2_session_upgrade2(s_, reinterpret_cast<const uint8_t*>(up.settings.data()), up.settings.size(),
                                 head, nullptr) != 0) {
      return false;
    }
    auto st = std::make_shared<ServerStream>(*this, 1);
    st->inEnd = true;
    st->Method = up.method;
    st->Target = up.target;
    for (const auto& [k, v] : up.headers) {
      if (base::EqualFold(k, "Upgrade") || base::EqualFold(k, "HTTP2-Settings") || base::EqualFold(k, "Connection"))
        continue;
      st->Headers.emplace_back(k, v);
    }
    Attach(st);
    if (!st->Prepare()) return false;
    // Its answer waits for the client's preface: a client that reads the
    // 101 with a small buffer (curl) must not find a whole response behind
    // it.
    upgraded_ = st;
    return true;
  }

  asio::awaitable<void> WaitHandlers() {
    while (handlers_ > 0) co_await allDone_.Wait();
  }

  void ArmIdle() {
    if (handlers_ > 0 || Dead()) return;
    entry.idle = true;
    if (conns.ShuttingDown()) {
      Terminate(h2::kNoError);
      return;
    }
    idleTimer_.expires_after(config.idleTimeout);
    idleTimer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
      auto s = std::static_pointer_cast<ServerConn>(self.lock());
      if (ec || !s || s->handlers_ > 0) return;
      s->Terminate(h2::kNoError);
    });
  }

 protected:
  int OnBeginHeaders(const nghttp2_frame* frame) override {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (conns.ShuttingDown()) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, h2::kRefusedStream);
      return 0;
    }
    Attach(std::make_shared<ServerStream>(*this, frame->hd.stream_id));
    return 0;
  }

  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) override {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* st = static_cast<ServerStream*>(Find(frame->hd.stream_id));
    return st ? st->AddHeader(name, value) : 0;
  }

  int OnFrameRecv(const nghttp2_frame* frame) override {
    if (frame->hd.type == NGHTTP2_SETTINGS && upgraded_) start(std::exchange(upgraded_, nullptr));
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = streams_.find(frame->hd.stream_id);
    if (it == streams_.end()) return 0;
    auto st = std::static_pointer_cast<ServerStream>(it->second);
    if (!st->Prepare()) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, h2::kProtocolError);
      return 0;
    }
    start(st);
    return 0;
  }

  void OnFrameSend(const nghttp2_frame* frame) override {
    // The response is complete while the client still sends a body that
    // nobody reads: the stream ends here instead of taking it all in.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return;
    auto* st = static_cast<ServerStream*>(Find(frame->hd.stream_id));
    if (st && st->handlerDone && !st->inEnd && !st->closed) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, h2::kNoError);
    }
  }

  void OnStreamClose(h2::Stream& st) override { static_cast<ServerStream&>(st).Cancel(); }
  // The client is gone: every request still handled learns it.
  void OnConnectionEnd() override {
    for (auto& [id, st] : streams_) static_cast<ServerStream&>(*st).Ctx->Cancel();
  }

 private:
  void start(const std::shared_ptr<ServerStream>& st) {
    handlers_++;
    entry.idle = false;
    idleTimer_.cancel();
    auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
    base::Spawn(ex_, serve(self, st), config.log, "http2 stream");
  }

  static asio::awaitable<void> serve(std::shared_ptr<ServerConn> self, std::shared_ptr<ServerStream> st) {
    // Awaited apart from the test: GCC 12 miscompiles this call inside a
    // condition.
    bool abandoned = co_await HandleStream(self->config, *st, *st, st->refusal);
    if (abandoned) self->Reset(*st, h2::kInternalError);
    st->handlerDone = true;
    st->Finish();
    st->Cancel();
    if (--self->handlers_ == 0) {
      self->allDone_.Notify();
      self->ArmIdle();
    }
  }

  static constexpr auto kStatsReuse = std::chrono::milliseconds(1);
  network::TCPStatsReader tcpStats_;
  std::optional<network::TransportStats> stats_;
  uint64_t statsRound_ = 0;
  std::chrono::steady_clock::time_point statsAt_;

  std::shared_ptr<ServerStream> upgraded_;
  asio::steady_timer idleTimer_;
  mux::Waker allDone_;
  int handlers_ = 0;
};

std::optional<network::TransportStats> ServerStream::TransportStats() {
  auto* sock = conn_.facts.socket;
  if (conn_.Dead() || sock == nullptr || !sock->is_open()) return std::nullopt;
  return conn_.TCPStats();
}

ServerStream::ServerStream(ServerConn& conn, int32_t streamID)
    : h2::Stream(conn.Executor()), StreamResponse(conn.Executor(), "HTTP/2.0"), conn_(conn) {
  id = streamID;
  Remote = conn.facts.remote;
  TLSVersion = conn.facts.tlsVersion;
  TLSCipher = conn.facts.tlsCipher;
}

int ServerStream::AddHeader(std::string_view name, std::string_view value) {
  head.Add(*this, conn_.config.limits, name, value);
  return 0;
}

void ServerStream::submitContinue() {
  if (closed) return;
  nghttp2_nv nv{(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_headers(conn_.Raw(), NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
  conn_.Kick();
}

bool ServerStream::canSubmit() const { return !closed && !conn_.Dead(); }

void ServerStream::submitResponse(Fields fields, bool withBody) {
  // nghttp2 copies the fields: the frame goes out after this returns.
  auto nva = NameValues<nghttp2_nv>(fields);
  providing = withBody;
  nghttp2_submit_response(conn_.Raw(), id, nva.data(), nva.size(),
                          withBody ? static_cast<const nghttp2_data_provider*>(h2::Session::DataProvider())
                                   : nullptr);
  conn_.Kick();
}

void ServerStream::dropUnreadBody() {
  if (!inEnd) conn_.DiscardBody(*this);
}

asio::awaitable<base::Result<std::size_t>> ServerStream::receive(std::span<char> buf) {
  return conn_.Receive(*this, buf);
}

asio::awaitable<base::Error> ServerStream::send(std::span<const char> data) { return conn_.Send(*this, data); }

void ServerStream::endBody() {
  if (providing) conn_.EndBody(*this);
}

std::weak_ptr<const void> ServerStream::sessionRef() const { return conn_.weak_from_this(); }

// The stream is reset as a write deadline would end a connection; the
// reset waits behind the connection's writes.
bool ServerStream::expire() {
  conn_.Reset(*this, h2::kInternalError);
  wake.Notify();
  return true;
}

void ServerStream::abortConnection() { conn_.Abort(); }

}  // namespace

asio::awaitable<void> ServeHTTP2(h2::ByteStream& io, const SessionConfig& config, ConnectionSet& conns,
                                 ConnectionSet::Conn& conn, H2ConnFacts facts, std::string first,
                                 const H2Upgrade* upgrade) {
  SessionGauge gauge(SessionKind::HTTP2);
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<ServerConn>(ex, io, config, conns, conn, facts);
  session->SubmitSettings();
  if (upgrade && !session->StartUpgraded(*upgrade)) co_return;
  session->ArmIdle();
  co_await session->Run(std::move(first));
  // The connection is gone: handlers still running fail at their next
  // read or write and end.
  co_await session->WaitHandlers();
}

}  // namespace http

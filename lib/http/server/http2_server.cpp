#include "http/server/http2_server.h"
#include "http/client/dialer.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.h"
#include "base/text.h"

namespace asio = boost::asio;

namespace http {

namespace {

// How long the reset of an expired stream may wait behind the writes
// before the connection is closed instead.
constexpr auto kResetGrace = std::chrono::seconds(2);

class ServerConn;

// One request and its response on one stream.
class ServerStream final : public h2::Stream, public ServerRequest, public ResponseWriter {
 public:
  ServerStream(ServerConn& conn, int32_t streamID);

  // ServerRequest
  asio::awaitable<base::Result<size_t>> ReadBody(std::span<char> buf) override;
  base::Error SetReadDeadline(base::Clock::time_point deadline) override {
    setDeadline(deadline);
    return base::Error();
  }

  // ResponseWriter
  void SetHeader(std::string_view name, std::string_view value) override;
  asio::awaitable<base::Error> WriteHeader(int status) override {
    if (!committed_) {
      committed_ = true;
      status_ = status;
    }
    co_return base::Error();
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const char> data) override;
  base::Error SetWriteDeadline(base::Clock::time_point deadline) override {
    setDeadline(deadline);
    return base::Error();
  }
  bool HeaderSent() const override { return committed_; }

  // Request head collection, from the session's callbacks.
  int AddHeader(std::string_view name, std::string_view value);
  // The head is complete: false when the request is not one to serve.
  bool Prepare() {
    if (!head_.Finish(*this, !inEnd)) return false;
    refusal = head_.refusal;
    return true;
  }
  // Sends what the handler left unsent and ends the response.
  void Finish();
  // The stream is over (closed, reset, or its handler done): the deadline
  // stops and the request's context ends.
  void Cancel() {
    deadline_.cancel();
    Ctx->Cancel();
  }

  int refusal = 0;  // the head broke a limit: 431 or 414, no handler
  bool handlerDone = false;

 private:
  void setDeadline(base::Clock::time_point at);
  void armDeadline();
  void submit(bool withBody);
  base::Error failed(base::Error e) const { return expired_ ? ErrIOTimeout : e; }

  ServerConn& conn_;
  RequestHeadCollector head_;
  asio::steady_timer deadline_;
  bool expired_ = false;
  ResponseFields out_;
  int status_ = 200;
  bool committed_ = false;  // status fixed
  bool submitted_ = false;  // HEADERS queued
  bool bodyRead_ = false;   // the handler asked for the body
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

  std::shared_ptr<ServerStream> upgraded_;
  asio::steady_timer idleTimer_;
  mux::Waker allDone_;
  int handlers_ = 0;
};

ServerStream::ServerStream(ServerConn& conn, int32_t streamID)
    : h2::Stream(conn.Executor()), conn_(conn), deadline_(conn.Executor()) {
  id = streamID;
  Ctx = base::Context::WithCancel(nullptr);  // a root: nothing else ends it
  Proto = "HTTP/2.0";
  Remote = conn.facts.remote;
  TLSVersion = conn.facts.tlsVersion;
  TLSCipher = conn.facts.tlsCipher;
}

int ServerStream::AddHeader(std::string_view name, std::string_view value) {
  head_.Add(*this, conn_.config.limits, name, value);
  return 0;
}

asio::awaitable<base::Result<size_t>> ServerStream::ReadBody(std::span<char> buf) {
  bodyRead_ = true;
  if (head_.expectContinue) {
    head_.expectContinue = false;
    if (!submitted_ && !closed) {
      nghttp2_nv nv{(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(conn_.Raw(), NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
      conn_.Kick();
    }
  }
  auto r = co_await conn_.Receive(*this, buf);
  if (!r) co_return failed(r.error());
  co_return r;
}

void ServerStream::SetHeader(std::string_view name, std::string_view value) {
  if (!committed_) out_.Set(name, value);
}

void ServerStream::submit(bool withBody) {
  committed_ = submitted_ = true;
  if (closed || conn_.Dead()) return;
  auto head = out_.Head(status_, withBody);
  // nghttp2 copies the fields: the frame goes out after this returns.
  auto nva = NameValues<nghttp2_nv>(head);
  providing = withBody;
  nghttp2_submit_response(conn_.Raw(), id, nva.data(), nva.size(),
                          withBody ? static_cast<const nghttp2_data_provider*>(h2::Session::DataProvider())
                                   : nullptr);
  conn_.Kick();
}

asio::awaitable<base::Result<size_t>> ServerStream::Write(std::span<const char> data) {
  committed_ = true;
  // The answer begins before its handler read any of the body: nobody
  // will, and it is not kept while the answer takes its time.
  if (!bodyRead_ && !inEnd) conn_.DiscardBody(*this);
  if (Method == "HEAD") co_return data.size();
  if (!submitted_) submit(true);
  if (data.empty()) co_return size_t{0};
  if (base::Error e = co_await conn_.Send(*this, data)) co_return failed(e);
  co_return data.size();
}

void ServerStream::Finish() {
  if (!submitted_) {
    submit(false);
  } else if (providing) {
    conn_.EndBody(*this);
  }
}

void ServerStream::setDeadline(base::Clock::time_point at) {
  expired_ = false;
  deadline_.expires_at(at);
  armDeadline();
}

void ServerStream::armDeadline() {
  // The callback may be queued already when the stream or its session
  // goes: it holds neither, and touches them only while both live.
  deadline_.async_wait([stream = weak_from_this(), session = conn_.weak_from_this()](
                           const boost::system::error_code& ec) {
    auto keep = session.lock();
    auto st = std::static_pointer_cast<ServerStream>(stream.lock());
    if (ec || !keep || !st || st->closed) return;
    // A deadline moved on after this wait was done with waits again.
    if (base::Clock::now() < st->deadline_.expiry()) return;
    if (!st->expired_) {
      // The time is up: the stream is reset as a write deadline would end
      // a connection; the connection's other streams go on.
      st->expired_ = true;
      st->conn_.Reset(*st, h2::kInternalError);
      st->wake.Notify();
      st->deadline_.expires_after(kResetGrace);
      st->armDeadline();
      return;
    }
    // The reset could not go out: the client takes none of our bytes.
    st->conn_.Abort();
  });
}

}  // namespace

asio::awaitable<void> ServeHTTP2(h2::ByteStream& io, const SessionConfig& config, ConnectionSet& conns,
                                 ConnectionSet::Conn& conn, H2ConnFacts facts, std::string first,
                                 const H2Upgrade* upgrade) {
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

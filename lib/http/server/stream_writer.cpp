#include "http/server/stream_writer.h"

#include "http/client/dialer.h"

namespace asio = boost::asio;

namespace http {

namespace {

// How long the reset of an expired stream may wait behind the writes
// before the connection is closed instead.
constexpr auto kResetGrace = std::chrono::seconds(2);

}  // namespace

StreamResponse::StreamResponse(const asio::any_io_executor& ex, std::string_view proto) : deadline_(ex) {
  Ctx = base::Context::WithCancel(nullptr);  // a root: nothing else ends it
  Proto = proto;
}

asio::awaitable<base::Result<size_t>> StreamResponse::readBody(std::span<char> buf) {
  bodyRead_ = true;
  if (head.expectContinue) {
    head.expectContinue = false;
    if (!submitted_) submitContinue();
  }
  auto r = co_await receive(buf);
  if (!r) co_return failed(r.error());
  co_return r;
}

base::Error StreamResponse::failed(base::Error e) const { return expired_ ? ErrIOTimeout : e; }

void StreamResponse::SetHeader(std::string_view name, std::string_view value) {
  if (!committed_) out_.Set(name, value);
}

asio::awaitable<base::Error> StreamResponse::WriteHeader(int status) {
  if (!committed_) {
    committed_ = true;
    status_ = status;
  }
  co_return base::Error();
}

void StreamResponse::submit(bool withBody) {
  committed_ = submitted_ = true;
  if (!canSubmit()) return;
  submitResponse(out_.Head(status_, withBody), withBody);
}

asio::awaitable<base::Result<size_t>> StreamResponse::Write(std::span<const char> data) {
  committed_ = true;
  // The answer begins before its handler read any of the body: nobody
  // will, and it is not kept while the answer takes its time.
  if (!bodyRead_) dropUnreadBody();
  if (Method == "HEAD") co_return data.size();
  if (!submitted_) submit(true);
  if (data.empty()) co_return size_t{0};
  if (base::Error e = co_await send(data)) co_return failed(e);
  co_return data.size();
}

void StreamResponse::Finish() {
  if (!submitted_) {
    submit(false);
  } else {
    endBody();
  }
}

void StreamResponse::setDeadline(base::Clock::time_point at) {
  expired_ = false;
  deadlineAt_ = at;
  // A wait that ends before the new time needs no new arming: it waits
  // again for the rest when it ends (a response gets its server's bound,
  // then its handler's, a little later).
  if (waiting_ && deadline_.expiry() <= at) return;
  deadline_.expires_at(at);
  armDeadline();
}

void StreamResponse::StopDeadline() {
  deadlineAt_ = base::Clock::time_point::max();
  waiting_ = false;  // the cancelled wait ends without a word
  deadline_.cancel();
}

void StreamResponse::armDeadline() {
  waiting_ = true;
  // The callback may be queued already when the stream or its session
  // goes: it holds neither, and touches them only while both live.
  deadline_.async_wait([this, stream = streamRef(), session = sessionRef()](const boost::system::error_code& ec) {
    auto keep = session.lock();
    auto st = stream.lock();
    if (!keep || !st) return;
    // The wait of a timer set again ends cancelled; the new wait is on.
    if (ec) return;
    waiting_ = false;
    if (streamClosed()) return;
    // A deadline moved on after this wait began: the wait is for the rest.
    if (base::Clock::now() < deadlineAt_) {
      deadline_.expires_at(deadlineAt_);
      armDeadline();
      return;
    }
    if (!expired_) {
      // The time is up: the stream ends as a deadline ends an HTTP/1.1
      // connection; the connection's other streams go on.
      expired_ = true;
      if (expire()) {
        deadline_.expires_after(kResetGrace);
        deadlineAt_ = deadline_.expiry();
        armDeadline();
      }
      return;
    }
    // The reset could not go out: the client takes none of our bytes.
    abortConnection();
  });
}

}  // namespace http

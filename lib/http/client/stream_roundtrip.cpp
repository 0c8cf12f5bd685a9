/*
 * Carries one request over a multiplexed stream, from the optional wait for "100 Continue" through
 * the upload to a response whose body reads from the same stream. StreamRoundTrip takes the steps
 * in that order and looks at the shared StreamResponseHead between them; the stream's waker
 * resumes it when something changed. The guard that watches the request's context exists from the
 * start. On success it moves into Body, which then decides how the stream ends; on failure the
 * stream is cancelled first.
 */
#include "http/client/stream_roundtrip.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/client/conn.h"
#include "iobuffer/async_copy.h"
#include "mux/waker.h"

namespace asio = boost::asio;

namespace http {

namespace {

// A stream as the destination of the counted copy of an upload.
struct streamWriter final : iobuffer::AsyncWriter {
  RequestStream& st;
  base::ContextPtr ctx;
  streamWriter(RequestStream& t, base::ContextPtr x) : st(t), ctx(std::move(x)) {}
  asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    if (auto err = co_await st.Send(std::span<const char>(data.data(), data.size()))) {
      co_return StreamFailure(ctx, err);
    }
    co_return data.size();
  }
};

// The end of a request's context gives its stream up (the connection's
// other streams go on), on the transport's executor.
std::unique_ptr<base::OnDoneGuard> cancelOnDone(const asio::any_io_executor& ex, const base::ContextPtr& ctx,
                                                const std::shared_ptr<RequestStream>& st) {
  // Both pointers are weak, so a registered callback keeps neither the stream nor the context
  // alive; a stream already gone needs no cancel.
  return std::make_unique<base::OnDoneGuard>(ctx, [ex, t = std::weak_ptr(st), ctx = std::weak_ptr(ctx)] {
    asio::post(ex, [t, ctx] {
      auto stream = t.lock();
      if (!stream) return;
      auto x = ctx.lock();
      stream->ContextDone(x ? x->Err() : base::Error());
    });
  });
}

class Body final : public ResponseBody {
 public:
  Body(std::shared_ptr<RequestStream> st, base::ContextPtr ctx, std::unique_ptr<base::OnDoneGuard> guard,
       int64_t length)
      : name_(st->Name()), st_(std::move(st)), ctx_(std::move(ctx)), guard_(std::move(guard)), left_(length) {}
  ~Body() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (!st_) co_return base::Errorf("%s: read on closed response body", std::string(name_).c_str());
    auto r = co_await st_->Receive(buf);
    // A connection that just ends leaves the body cut short, as a closed
    // HTTP/1.1 connection does.
    if (!r && r.error() == base::ErrEOF) co_return StreamFailure(ctx_, ErrUnexpectedEOF);
    if (!r) co_return StreamFailure(ctx_, r.error());
    // With a declared length of 10 and 6 bytes received, left_ is 4, so a 0 here is a cut body and
    // not its end. A left_ of 0 or less switches the check off.
    if (*r == 0 && left_ > 0) co_return ErrUnexpectedEOF;
    if (left_ > 0) left_ -= static_cast<int64_t>(*r);
    co_return r;
  }
  void Close() override {
    if (!st_) return;
    // A stream not ended on both sides is given up.
    if (!st_->Finished()) {
      cancel();
    } else {
      st_->Release();
    }
    release();
  }
  void Reset() override {
    if (!st_) return;
    cancel();
    release();
  }

 private:
  void cancel() { st_->Cancel(base::Errorf("%s: response body closed", std::string(name_).c_str())); }
  void release() {
    guard_.reset();
    st_.reset();
  }
  // Kept apart from st_ because a read after Close still puts it into its error; the text behind
  // Name() therefore has to outlive the stream. Declared before st_, so the constructor reads it
  // before st is moved from.
  std::string_view name_;
  std::shared_ptr<RequestStream> st_;
  base::ContextPtr ctx_;
  std::unique_ptr<base::OnDoneGuard> guard_;
  int64_t left_;
};

// The body waits for "100 Continue", a final answer, or the limit.
asio::awaitable<void> waitContinue(const asio::any_io_executor& ex, const base::ContextPtr& ctx,
                                   const std::shared_ptr<RequestStream>& st, base::Duration timeout) {
  StreamResponseHead& h = st->Head();
  asio::steady_timer limit(ex, timeout);
  // Cancelling the timer runs this with an error code, which leaves waitOver alone. On expiry
  // waitOver is set before Notify, so the woken loop sees it.
  limit.async_wait([w = std::weak_ptr(st)](boost::system::error_code ec) {
    if (auto s = w.lock(); s && !ec) {
      s->Head().waitOver = true;
      s->Wake().Notify();
    }
  });
  while (!h.got100 && !h.gotHead && !h.waitOver && !st->Broken() && !ctx->IsDone()) {
    co_await st->Wake().Wait();
  }
  limit.cancel();
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> StreamRoundTrip(
    asio::any_io_executor ex, base::ContextPtr ctx, const HTTPRequest& req, const RequestHead& head,
    const HTTPClientTrace* trace, std::shared_ptr<RequestStream> st, base::Duration expectContinueTimeout) {
  StreamResponseHead& h = st->Head();
  auto guard = cancelOnDone(ex, ctx, st);

  auto failed = [&](base::Error err) -> base::Error {
    h.trace = nullptr;
    st->Cancel(err);
    return StreamFailure(ctx, std::move(err));
  };

  if (head.hasBody) {
    if (head.expectContinue) {
      if (trace && trace->Wait100Continue) trace->Wait100Continue();
      co_await waitContinue(ex, ctx, st, expectContinueTimeout);
    }
    // After a final head or the stream's end an upload is pointless, so the body source is not
    // even created; the loop below returns the answer or the failure.
    if (!h.gotHead && !st->Ended()) {
      auto source = req.body();
      streamWriter sink{*st, ctx};
      char scratch[16 * 1024];  // for sources that do not bring their own bytes
      st->UploadStarting(req);
      auto copied = co_await iobuffer::CopyAsync(sink, *source, scratch);
      UploadAckedDone(req);
      base::Error werr = copied.err;
      if (werr) st->UploadCut(req);
      if (trace && trace->WroteRequest) trace->WroteRequest(werr);
      if (werr) {
        // A cut upload fails the round trip only when UploadFailure gives an error and no final
        // head has arrived; otherwise the server's answer still counts.
        base::Error err = st->UploadFailure(ctx, werr);
        if (err && !h.gotHead) co_return failed(err);
      } else {
        st->EndBody();
        h.sentAll = true;
      }
    }
  } else if (trace && trace->WroteRequest) {
    trace->WroteRequest(base::Error());
  }

  // HeadFailure is asked before each wait, because a stream that failed earlier might not notify
  // again.
  while (!h.gotHead) {
    if (base::Error err = st->HeadFailure(ctx)) co_return failed(err);
    co_await st->Wake().Wait();
  }
  h.trace = nullptr;

  auto res = h.Response(req, st->Proto(), st->BodyEnded());
  st->Describe(*res);
  res->body = std::make_unique<Body>(st, ctx, std::move(guard), res->contentLength);
  co_return res;
}

}  // namespace http

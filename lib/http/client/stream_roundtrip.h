// The round trip of one request on a stream of a multiplexed connection
// (HTTP/2, HTTP/3), written once: the wait for "100 Continue", the counted
// copy of the upload, the wait for the response head, the body reader, and
// the cancel of the stream when the request's context ends. Each protocol
// opens the stream with the request head and hands over a RequestStream:
// the few calls that differ between them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client/roundtrip.h"

namespace mux {
class Waker;
}  // namespace mux

namespace http {

// One request's stream as its protocol drives it. Everything runs on the
// transport's executor.
class RequestStream : public std::enable_shared_from_this<RequestStream> {
 public:
  virtual ~RequestStream() = default;

  // The response head as it arrives, and where the round trip waits for it.
  virtual StreamResponseHead& Head() = 0;
  virtual mux::Waker& Wake() = 0;
  // "http2", "http3": the start of the protocol's own error texts.
  virtual std::string_view Name() const = 0;

  // The stream or its connection ended: no body is sent on it any more.
  virtual bool Ended() const = 0;
  // Ended, or the peer stopped the response: the wait for "100 Continue"
  // is over.
  virtual bool Broken() const { return Ended(); }

  // Sends body bytes, waiting until the connection took them.
  virtual boost::asio::awaitable<base::Error> Send(std::span<const char> data) = 0;
  // Ends the body.
  virtual void EndBody() = 0;
  // Reads response body bytes: 0 at its end.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Receive(std::span<char> buf) = 0;
  // Both sides of the stream ended: nothing is left to give up.
  virtual bool Finished() const = 0;
  // Gives the stream up in both directions; its waiters fail with why.
  virtual void Cancel(base::Error why) = 0;
  // The body is done with a stream it did not cancel (Cancel does this
  // too): what arrived and was not read no longer holds the connection's
  // window.
  virtual void Release() {}
  // The request's context ended (ctxErr is its error, none when it is gone
  // already).
  virtual void ContextDone(base::Error ctxErr) = 0;

  // The copy of the upload begins (the acknowledged payload is told from
  // here on) and was cut.
  virtual void UploadStarting(const HTTPRequest& req) = 0;
  virtual void UploadCut(const HTTPRequest& req) = 0;
  // The copy of the upload failed with err: the error the round trip
  // fails with, none when the peer's answer counts all the same.
  virtual base::Error UploadFailure(const base::ContextPtr& ctx, base::Error err) = 0;
  // The wait for the head ends with this error; none to go on waiting.
  virtual base::Error HeadFailure(const base::ContextPtr& ctx) = 0;

  // The final head arrived: "HTTP/2.0" or "HTTP/3.0", whether the body
  // ended with it, and the connection's facts for the response.
  virtual std::string_view Proto() const = 0;
  virtual bool BodyEnded() const = 0;
  virtual void Describe(HTTPResponse& res) const = 0;
};

// Runs the round trip of req on st, whose request head was submitted with
// head (an upload when head.hasBody). ex is the transport's executor.
boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> StreamRoundTrip(
    boost::asio::any_io_executor ex, base::ContextPtr ctx, const HTTPRequest& req, const RequestHead& head,
    const HTTPClientTrace* trace, std::shared_ptr<RequestStream> st, base::Duration expectContinueTimeout);

}  // namespace http

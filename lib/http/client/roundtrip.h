// What a client's transfer loop talks to, whatever the protocol: the request,
// the response head with its body stream, and the round-tripper that turns
// one into the other (HTTP/1.1 here; HTTP/2 and HTTP/3 plug in the same
// way), with a client on top that follows redirects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/common/trace.h"
#include "http/common/types.h"
#include "iobuffer/async_copy.h"

namespace http {

// The body ended before its declared length.
extern const base::Error ErrUnexpectedEOF;  // "unexpected EOF"

struct HTTPRequest {
  std::string method = "GET";
  boost::urls::url url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, sent as given
  // With a body: its declared length (never sent chunked) and a maker of
  // fresh sources, called for each send (redirects and retries send again);
  // the transport copies a source to the connection with the counted copy.
  int64_t contentLength = 0;
  std::function<std::unique_ptr<iobuffer::AsyncReader>()> body;
  // Told when the send of a body is cut (by the peer, a time limit or a
  // cancel): of the payload the source gave, the bytes the peer
  // acknowledged. The rest was still in buffers on the way.
  std::function<void(int64_t)> uploadCut;
  // While the body is sent, the transport hands over a function that tells
  // the payload the peer acknowledged so far (to be called on the
  // transport's executor), and an empty one when the send has ended.
  std::function<void(std::function<int64_t()>)> uploadAcked;

  std::string Header(std::string_view name) const;
};

// What a request sends beside its method, whatever the protocol carries it
// in: the target in origin form, the request's own header fields in order
// (empty ones left out, Expect only with a body) and a declared length for
// every upload.
struct RequestHead {
  std::string path;  // path and query, "/" for none
  std::vector<std::pair<std::string, std::string>> fields;
  bool hasBody = false;
  bool expectContinue = false;  // the body waits for "100 Continue"
};
RequestHead MakeRequestHead(const HTTPRequest& req);

// The header fields of an HTTP/2 or HTTP/3 request: the pseudo-fields
// first, names in lower case, no hop-by-hop fields, the trace seeing each
// field and then the end of the head.
std::vector<std::pair<std::string, std::string>> RequestFields(const HTTPRequest& req, const RequestHead& head,
                                                               const HTTPClientTrace* trace);

class HTTPResponse;

// The response head of an HTTP/2 or HTTP/3 stream as its fields arrive,
// and the facts its round trip waits on. The trace sees the first byte and
// every interim (1xx) answer.
struct StreamResponseHead {
  const HTTPClientTrace* trace = nullptr;  // while the round trip waits for the head
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t size = 0;  // of the fields, with 32 bytes of overhead each
  bool firstByte = false;
  bool gotHead = false;
  bool got100 = false;
  bool waitOver = false;  // the wait for "100 Continue" timed out
  bool sentAll = true;    // our side of the stream ended (or will end)

  // A head begins.
  void Begin();
  // One field; false once the head is larger than limit (the field is
  // dropped). Fields after the final head (trailers) are not kept.
  bool Add(std::string_view name, std::string_view value, std::size_t limit);
  // The head ended: an interim answer goes to the trace and is forgotten;
  // the final one is kept (gotHead).
  void End(std::string_view proto);
  // "HTTP/2.0 200 OK\r\n" and the fields.
  std::string Text(std::string_view proto) const;
  // The response of the final head (its fields move into it); its length
  // is 0 for HEAD and for a body that ended with the head.
  std::unique_ptr<HTTPResponse> Response(const HTTPRequest& req, std::string_view proto, bool bodyEnded);
};

// The error of an operation on a request's stream: the context's when it
// ended (its end cancelled the stream), else err.
base::Error StreamFailure(const base::ContextPtr& ctx, base::Error err);

// The body of one response, as its protocol carries it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next body bytes into buf: 0 at the end of the body. A body cut
  // short fails with ErrUnexpectedEOF, a cancelled or expired context with
  // its error.
  virtual boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) = 0;
  // Ends the exchange: a body read to its end leaves the connection for
  // the next request; anything else ends the stream.
  virtual void Close() = 0;
  // Abandons the stream at once, read or not (HTTP/1.1 closes its
  // connection; a multiplexed protocol resets the stream alone).
  virtual void Reset() = 0;
};

// A response whose head arrived; the body is read with ReadSome.
class HTTPResponse {
 public:
  HTTPResponse() = default;
  ~HTTPResponse() { Close(); }
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int status = 0;
  std::string reason;           // "Not Found"
  std::string proto;            // "HTTP/1.1"
  int64_t contentLength = -1;   // declared length, -1 when unknown
  std::string headerText;       // the status line and header fields as received
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::optional<HTTPTLSState> tls;
  HTTPConnInfo conn;
  boost::urls::url url;         // the URL of the request that got this answer
  std::unique_ptr<ResponseBody> body;  // none for a response without body

  // "404 Not Found".
  std::string Status() const;
  // The first value of a header, the name compared without regard to case.
  std::string Header(std::string_view name) const;

  boost::asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf);
  void Close() {
    if (body) body->Close();
  }
  void Reset() {
    if (body) body->Reset();
  }
};

// The application protocols a client offers by ALPN for an HTTP version (0
// any, 1, 2, 3): the one place they are written. HTTP/2 offers "h2" alone
// (HTTP/2 is asked for, not negotiated); every other version "http/1.1".
std::vector<std::string> ClientALPN(int httpVersion);

// The whole body of res, read to its end (or to ErrEOF), at most limit
// bytes: a longer one fails with ErrBodyTooLarge (http/common/types.h).
boost::asio::awaitable<base::Result<std::string>> ReadBody(HTTPResponse& res, std::size_t limit);

// A response's body as the source of a copy.
class ResponseBodyReader final : public iobuffer::AsyncReader {
 public:
  explicit ResponseBodyReader(HTTPResponse& res) : res_(res) {}
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;

 private:
  HTTPResponse& res_;
};

// Whether a transport can send to url: "unsupported protocol scheme" for
// anything but http and https, "http: no Host in request URL" without a
// host.
base::Error CheckRequestURL(const boost::urls::url& url);

// Sends requests of one protocol over its own connections.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and waits for the final response head; the body of an upload
  // is sent on the way.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> RoundTrip(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace) = 0;
  virtual void CloseIdleConnections() = 0;
};

// Asked before each redirect is followed, with the new request and the
// requests so far (the original first); an error stops with that error.
using HTTPCheckRedirect =
    std::function<base::Error(const HTTPRequest& next, const std::vector<boost::urls::url>& via)>;

class HTTPClient {
 public:
  HTTPClient(std::shared_ptr<RoundTripper> transport, HTTPCheckRedirect checkRedirect)
      : transport_(std::move(transport)), checkRedirect_(std::move(checkRedirect)) {}

  // Sends req and follows redirects (301, 302, 303 turn into a GET without
  // body, 307 and 308 send again as they were). The trace sees every
  // request of the chain.
  boost::asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> Do(
      base::ContextPtr ctx, const HTTPRequest& req, const HTTPClientTrace* trace);
  void CloseIdleConnections() { transport_->CloseIdleConnections(); }

 private:
  std::shared_ptr<RoundTripper> transport_;
  HTTPCheckRedirect checkRedirect_;
};

}  // namespace http

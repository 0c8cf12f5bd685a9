// What a request handler of an HTTP server sees: the request with a body to
// read, and a response writer. The connection code (HTTP/1.1 sessions, and
// later HTTP/2 and HTTP/3 streams) implements both; handlers never touch a
// socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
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
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "iobuffer/async_copy.h"
#include "http/common/upgrade.h"
#include "network/addr.h"
#include "network/transport_stats.h"

typedef struct ssl_st SSL;

namespace http {


// The reason phrase of a status ("Not Found", "Request Entity Too Large");
// empty for an unknown status.
std::string_view StatusText(int status);

// The Date header's value for now ("Mon, 02 Jan 2006 15:04:05 GMT"),
// formatted once a second per thread.
std::string_view HTTPDate();

// The error a body read returns past its size limit: the server's, or a
// client's that reads a whole answer (ReadBody).
extern const base::Error ErrBodyTooLarge;  // "http: request body too large"

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;

  std::string Method;  // "GET"; never empty
  std::string Target;  // as sent: path and query
  std::string Path;    // the path, percent-decoded
  std::string Query;   // the raw query, without "?"
  std::string Proto;   // "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  network::AddrPort Remote;
  int64_t ContentLength = -1;  // declared body length, -1 when unknown
  uint16_t TLSVersion = 0;     // 0 without TLS
  uint16_t TLSCipher = 0;      // IANA number of the negotiated suite
  // Ends when the client has gone away while the request is handled (its
  // connection closed or reset, its stream reset, the response's time limit
  // passed) and once the handler has returned: a long handler stops its work
  // with it. Never null; a session that cannot tell leaves it running.
  base::ContextPtr Ctx = base::Context::Background();

  // Every value of a header, the name compared without regard to case.
  std::vector<std::string> HeaderValues(std::string_view name) const;

  // Reads the next part of the body into buf: the count, 0 at the end of the
  // body, or an error (ErrBodyTooLarge past the limit, a timeout, a closed
  // connection). A client waiting for "100 Continue" gets it at the first
  // read.
  boost::asio::awaitable<base::Result<size_t>> ReadBody(std::span<char> buf) {
    if (bodyLimit_ < 0) return readBody(buf);
    return readLimited(buf);
  }
  // Bounds the body at limit bytes (below 0: no bound): a read that goes
  // past it gets what is left up to the limit, and ErrBodyTooLarge after.
  void LimitBody(int64_t limit) { bodyLimit_ = limit; }
  // True once a read went past the limit.
  bool BodyExceeded() const { return bodyErr_ == ErrBodyTooLarge; }
  // Bounds the reads of the body; false when the transport has no deadline.
  virtual base::Error SetReadDeadline(base::Clock::time_point deadline) = 0;
  // Takes the connection over for another protocol (a WebSocket): the
  // session sends no response of its own, lifts its deadlines and closes
  // the connection once the handler returns. Null when the transport cannot
  // (HTTP/2, HTTP/3), a response has begun, or a body is still unread.
  virtual std::unique_ptr<UpgradedStream> Upgrade() { return nullptr; }
  // The transport's view of the request's connection now (the kernel's
  // TCP_INFO, or the QUIC connection's figures); none when it cannot tell.
  // Called from the handler.
  virtual std::optional<network::TransportStats> TransportStats() { return std::nullopt; }

 protected:
  // The session's read of the body, without a limit of its own.
  virtual boost::asio::awaitable<base::Result<size_t>> readBody(std::span<char> buf) = 0;

 private:
  boost::asio::awaitable<base::Result<size_t>> readLimited(std::span<char> buf);

  int64_t bodyLimit_ = -1;  // what may still come (below 0: no limit)
  base::Error bodyErr_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers sent with the status; ignored once the status has been sent.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sends the status line and the headers (at most once; later calls do
  // nothing). With a Content-Length header the body is exactly that long.
  virtual boost::asio::awaitable<base::Error> WriteHeader(int status) = 0;
  // Writes body bytes (sending status 200 first when no status was sent).
  virtual boost::asio::awaitable<base::Result<size_t>> Write(std::span<const char> data) = 0;
  // Bounds the writes of the response.
  virtual base::Error SetWriteDeadline(base::Clock::time_point deadline) = 0;
  virtual bool HeaderSent() const = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(ServerRequest&, ResponseWriter&)>;

// A request's body as the source of a copy.
class RequestBodyReader final : public iobuffer::AsyncReader {
 public:
  explicit RequestBodyReader(ServerRequest& req) : req_(req) {}
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;

 private:
  ServerRequest& req_;
};

// A response's body as the destination of a copy, through its plain write.
class ResponseBodyWriter final : public iobuffer::AsyncWriter {
 public:
  explicit ResponseBodyWriter(ResponseWriter& w) : w_(w) {}
  boost::asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    return w_.Write(std::span<const char>(data.data(), data.size()));
  }

 private:
  ResponseWriter& w_;
};

// One field of a head to send, viewed where its writer keeps it.
struct HeadField {
  std::string_view name, value;
};

// The fields of a head as nghttp2 and nghttp3 take them, in place for the
// usual few: the records point into the fields.
template <class NV>
boost::container::small_vector<NV, 16> NameValues(std::span<const HeadField> fields) {
  boost::container::small_vector<NV, 16> nva;
  for (const auto& f : fields) {
    nva.push_back({(uint8_t*)f.name.data(), (uint8_t*)f.value.data(), f.name.size(), f.value.size(), 0});
  }
  return nva;
}

// Header fields as nghttp2 and nghttp3 take them (their name-value records
// share one layout, no flags): the records point into fields.
template <class NV>
std::vector<NV> NameValues(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<NV> nva;
  nva.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    nva.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), 0});
  }
  return nva;
}

// True when name is a token and value holds no control character but
// horizontal tabs: what a response writer may put into a header block. A
// CR or LF in a value would end the field (or the whole block) early.
bool ValidHeaderField(std::string_view name, std::string_view value);

// ValidHeaderField, with a warning record for a field refused: what the
// response writers of every protocol check before they keep a header.
bool AcceptResponseHeader(std::string_view name, std::string_view value);

// The standard plain-text error reply: the status, "text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and message + "\n".
boost::asio::awaitable<void> HTTPErrorReply(ResponseWriter& w, std::string_view message, int status);

}  // namespace http

// Reading and parsing an HTTP/1.1 response head on a client connection:
// shared by the HTTP/1.1 transport and the CONNECT step of the connection
// layer. Internal to lib/http.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/client/conn.h"

namespace http {

// The largest response head read.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

struct ParsedHeader {
  int status = 0;
  std::string reason;
  unsigned version = 11;
  boost::beast::http::fields fields;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;
  bool noBody = false;    // the status has no body
  bool needEOF = false;   // the body ends with the connection
};

// Reads until the connection's buffer holds a whole head (its read-ahead
// kept); the head's length. sawByte (may be null) tells whether a byte came.
boost::asio::awaitable<base::Result<std::size_t>> ReadHeaderBlock(ClientConn& c, const base::ContextPtr& ctx,
                                                                 bool* sawByte);
// Parses a head block as the answer to method (HEAD answers have no body).
base::Result<ParsedHeader> ParseHeader(std::string_view block, std::string_view method);

}  // namespace http

/*
 * Supplies the pieces that request and response code share: status and date text, a size limit on
 * body reads, header checks and a plain error reply. A handler's body read enters readLimited only
 * when a limit is set; that method calls the session's readBody and keeps the remaining allowance
 * and the first error in the request between calls. RequestBodyReader feeds the same limited reads
 * to a copy. On the response side, header fields pass AcceptResponseHeader before a writer stores
 * them, and HTTPErrorReply drives any ResponseWriter in the order headers, status, body.
 */
#include "http/common/types.h"

#include <ctime>

#include "base/log.h"
#include "base/text.h"

namespace http {

// The view points into this thread's buffer, which a later call in another second overwrites, so
// use or copy it before the coroutine suspends.
std::string_view HTTPDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// The phrases are literals, so the view never expires. An unknown status such as 299 gives an
// empty phrase, and the session's status line becomes "HTTP/1.1 299 " with nothing after the
// space.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}


const base::Error ErrBodyTooLarge = base::NewError("http: request body too large");

// Repeated fields stay separate and in arrival order, which lets callers test size() == 1 to
// reject a duplicated header.
std::vector<std::string> ServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// With 10 bytes left and a 4096-byte buffer, at most 11 are requested. If 11 arrive, the caller
// gets a count of 10 now and ErrBodyTooLarge on the next call. If exactly 10 arrive, the allowance
// drops to 0 and the next read probes with one byte: 0 means the body ended, 1 means it was too
// long.
boost::asio::awaitable<base::Result<size_t>> ServerRequest::readLimited(std::span<char> buf) {
  // Errors stick: after a failure or an overrun, the session is not read again.
  if (bodyErr_) co_return bodyErr_;
  if (buf.empty()) co_return size_t{0};
  // One byte more than allowed tells a body that ends at the limit from one
  // that goes past it.
  if (static_cast<int64_t>(buf.size()) > bodyLimit_ + 1) buf = buf.first(static_cast<size_t>(bodyLimit_ + 1));
  auto n = co_await readBody(buf);
  if (!n) {
    bodyErr_ = n.error();
    co_return n;
  }
  if (static_cast<int64_t>(*n) <= bodyLimit_) {
    bodyLimit_ -= static_cast<int64_t>(*n);
    co_return n;
  }
  size_t allowed = static_cast<size_t>(bodyLimit_);
  // Must not go below 0, which ReadBody takes as "no limit".
  bodyLimit_ = 0;
  bodyErr_ = ErrBodyTooLarge;
  // A count of 0 would look like the end of the body, so the error is returned at once.
  if (allowed == 0) co_return bodyErr_;
  co_return allowed;
}

// The returned span views the caller's buf and is empty at the end of the body.
boost::asio::awaitable<base::Result<std::span<const char>>> RequestBodyReader::Read(std::span<char> buf) {
  auto n = co_await req_.ReadBody(buf);
  if (!n) co_return n.error();
  co_return std::span<const char>(buf.data(), *n);
}

bool ValidHeaderField(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char ch : name) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && kTokenExtra.find(ch) == std::string_view::npos) return false;
  }
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below; as
    // unsigned they pass, so UTF-8 values are accepted.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Call it only while HeaderSent() is false: afterwards the headers and status are ignored and the
// message would land in the body already under way.
boost::asio::awaitable<void> HTTPErrorReply(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  // A failed write leaves nothing to tell: the connection is gone.
  (void)co_await w.Write(body);
}

bool AcceptResponseHeader(std::string_view name, std::string_view value) {
  if (ValidHeaderField(name, value)) return true;
  // Only the name is logged, cut to 64 bytes, so a huge one cannot flood the record.
  base::log::Global().Warn().Str("header", std::string(name.substr(0, 64))).Msg("invalid response header refused");
  return false;
}

}  // namespace http

/*
 * Helpers for HTTP messages: header lookup, header validation and a plain error reply.
 */
#include "tarvik/http_types.h"

#include "base/text.h"

#include <strings.h>

#include "tarvik/speedtest.h"

namespace tarvik {

const base::Error ErrBodyTooLarge = base::NewError("http: request body too large");

std::vector<std::string> ServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    // Names compare without regard to case, and repeated headers each add a value, in their stored
    // order.
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool ValidHeaderField(std::string_view name, std::string_view value) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char ch : name) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && kTokenExtra.find(ch) == std::string_view::npos) return false;
  }
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the cast
    // lets them through. CR and LF are refused, so a value cannot start a new header line.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

boost::asio::awaitable<void> HTTPErrorReply(ResponseWriter& w, std::string_view message, int status) {
  // Headers have to be set before WriteHeader sends them.
  w.SetHeader("Content-Type", kErrorContentType);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(status);
  // message is read after a suspension, so its bytes must outlive the await.
  std::string body(message);
  body += '\n';
  // A failed write leaves nothing to tell: the connection is gone.
  (void)co_await w.Write(body);
}

}  // namespace tarvik

#include "tarvik/http_types.h"

#include "base/text.h"

#include <strings.h>

#include "tarvik/speedtest.h"

namespace tarvik {

const base::Error ErrBodyTooLarge = base::NewError("http: request body too large");

std::vector<std::string> ServerRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

boost::asio::awaitable<void> HTTPErrorReply(ResponseWriter& w, std::string_view message, int status) {
  w.SetHeader("Content-Type", kErrorContentType);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  // A failed write leaves nothing to tell: the connection is gone.
  (void)co_await w.Write(body);
}

}  // namespace tarvik

/*
 * Turns a set of files held in memory into an HTTP handler: the request path without its prefix is
 * the file's name, and its extension picks the content type.
 */
#include "web/view/statics.h"

#include "http/server/files.h"
#include "http/server/router.h"

namespace asio = boost::asio;

namespace webview {

// The handler keeps a reference to fs, which must outlive it, but owns its prefix.
http::Handler FileHandler(const web::StaticFS& fs, std::string prefix) {
  return [&fs, prefix = std::move(prefix)](http::ServerRequest& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string_view path = req.Path;
    auto file = path.starts_with(prefix) ? fs.Find(path.substr(prefix.size())) : std::nullopt;
    if (!file || (req.Method != "GET" && req.Method != "HEAD")) {
      co_await http::NotFound(w);
      co_return;
    }
    // The last dot counts: "echarts.min.js" gives ".js". No dot, or an unknown extension, falls
    // back to the octet stream type.
    size_t dot = path.rfind('.');
    std::string_view type = dot == std::string_view::npos ? "" : http::ContentTypeByExtension(path.substr(dot));
    w.SetHeader("Content-Type", type.empty() ? http::kOctetStream : type);
    w.SetHeader("Content-Length", std::to_string(file->size()));
    w.SetHeader("Cache-Control", "max-age=3600");
    // HEAD gets the headers of a GET, the length included, without the body.
    if (req.Method == "HEAD") {
      co_await w.WriteHeader(200);
      co_return;
    }
    auto written = co_await w.Write(std::span<const char>(file->data(), file->size()));
    (void)written;
  };
}

}  // namespace webview

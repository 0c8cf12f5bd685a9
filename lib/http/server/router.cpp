/*
 * Picks a handler for a request by its path, and answers by itself when no route fits or the
 * client should ask under another path. Mux::Serve takes the short way for a path that needs no
 * change and leaves the others to serveOther, which redirects, replies 404 or calls the handler.
 * Both search routes_ on each request without a lock, so Handle calls belong before serving
 * starts.
 */
#include "http/server/router.h"

#include <algorithm>

namespace asio = boost::asio;

namespace http {

// Expects a decoded path: '%' is not among the kept characters, so "/a b" gives "/a%20b", while an
// already escaped "%20" would become "%2520".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Keeps a stack of the elements that remain: "/a/./b/../c" pushes a and b, drops b at "..", and
// gives "/a/c". A ".." on an empty stack is ignored, so "/../x" gives "/x".
std::string CleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

asio::awaitable<void> NotFound(ResponseWriter& w) { co_await HTTPErrorReply(w, "404 page not found", 404); }

std::string CleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = CleanRooted(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Mux::Handle(std::string pattern, Handler handler) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
}

bool Mux::hasPattern(std::string_view pattern) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
}

// The subtree pattern "/dir/" takes "/dir/" and "/dir/x" but not "/dir". Two different patterns of
// equal length cannot both take one path, so the order of registration does not matter. The result
// points into routes_, and a later Handle may invalidate it.
const Mux::Route* Mux::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

namespace {

// True when CleanURLPath keeps path as it is: rooted, with no empty, "."
// or ".." element (nor any other that starts with a dot) but maybe the
// last one of a trailing slash.
bool obviouslyClean(std::string_view path) {
  return path.starts_with('/') && path.find("//") == std::string_view::npos &&
         path.find("/.") == std::string_view::npos;
}

}  // namespace

asio::awaitable<void> Mux::Serve(ServerRequest& req, ResponseWriter& w) const {
  // The usual request, a clean path a route takes, goes to the route's
  // handler without a coroutine of its own.
  std::string_view path = req.Path;
  // The second half leaves "/dir" to serveOther when only "/dir/" is registered; otherwise a
  // broader route such as "/" would take it and the redirect would not happen.
  if (obviouslyClean(path) && (hasPattern(path) || !hasPattern(std::string(path) + "/"))) {
    if (const Route* route = match(path)) return route->handler(req, w);
  }
  return serveOther(req, w);
}

asio::awaitable<void> Mux::serveOther(ServerRequest& req, ResponseWriter& w) const {
  std::string path = req.Path.empty() ? "/" : req.Path;
  if (req.Method != "CONNECT") {
    std::string clean = CleanURLPath(path);
    if (clean != path) {
      co_await Redirect(req, w, EscapePath(clean), 301);
      co_return;
    }
  }
  if (!hasPattern(path) && hasPattern(path + "/")) {
    co_await Redirect(req, w, EscapePath(path + "/"), 301);
    co_return;
  }
  const Route* route = match(path);
  if (!route) {
    co_await NotFound(w);
    co_return;
  }
  co_await route->handler(req, w);
}

asio::awaitable<void> Redirect(ServerRequest& req, ResponseWriter& w, std::string location, int status) {
  // The query is appended as it stands, so it has to be in encoded form already, as location is
  // after EscapePath.
  if (!req.Query.empty()) location += "?" + req.Query;
  w.SetHeader("Location", location);
  bool get = req.Method == "GET" || req.Method.empty();
  if (get || req.Method == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
  co_await w.WriteHeader(status);
  if (get) {
    std::string body = "<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    (void)co_await w.Write(body);
  }
}

}  // namespace http

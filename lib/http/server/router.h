// Request routing for any HTTP server of the program: the router with its
// path cleaning and redirects, and the request body size limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "http/common/types.h"

namespace http {

// Go's path.Clean for URL paths: "/" first, no "." or ".." elements, no
// double slashes; a trailing slash is kept (except that "" gives "/").
std::string CleanURLPath(std::string_view path);

// A router with exact patterns ("/ip") and subtree patterns ("/dir/", which
// also takes everything below). The longest matching pattern wins. A path
// that is not clean is redirected (301) to its clean form; a path whose
// subtree pattern exists only with a trailing slash ("/dir") is redirected
// to it; a path that nothing takes gets 404 "404 page not found".
class Mux {
 public:
  void Handle(std::string pattern, Handler handler);
  boost::asio::awaitable<void> Serve(ServerRequest& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* match(std::string_view path) const;
  // Serve for a path that is redirected or not found, or that may not be
  // clean.
  boost::asio::awaitable<void> serveOther(ServerRequest& req, ResponseWriter& w) const;
  bool hasPattern(std::string_view pattern) const;

  std::vector<Route> routes_;
};

// A 301 (or other) redirect to location, with the query of the request kept
// and a short HTML body for GET.
boost::asio::awaitable<void> Redirect(ServerRequest& req, ResponseWriter& w, std::string location,
                                      int status);

// The standard "404 page not found" reply.
boost::asio::awaitable<void> NotFound(ResponseWriter& w);

// Go's escaping of a URL path: unreserved characters and $&+,/:;=@ kept,
// everything else %XX.
std::string EscapePath(std::string_view path);
// Text made safe inside HTML: & < > " ' as entities.
std::string HTMLEscape(std::string_view text);
// path.Clean of a rooted path: the result starts with "/" and never names
// anything above it.
std::string CleanRooted(std::string_view path);

}  // namespace http

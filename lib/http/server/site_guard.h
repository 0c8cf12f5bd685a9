// Keeps the pages of other sites away from a surface that acts on this
// machine (the remote API, the web interface). A browser sends requests
// wherever a page tells it to: a page of another site can make it call
// http://127.0.0.1:port/ (an image, a form, a no-cors fetch), and a name of
// another site that resolves to this machine (DNS rebinding) even lets the
// page read the replies. So such a surface answers only
// - requests whose Host is a loopback name ("localhost", "*.localhost"),
//   an IP address, the name the server listens on, or a name its user
//   allowed: a rebound name is none of these;
// - and requests a browser did not mark as sent by another site: no
//   "Sec-Fetch-Site" of "cross-site" or "same-site", and no "Origin" other
//   than the surface's own (scheme, host and port).
// curl and scripts send neither Origin nor Sec-Fetch-Site and are answered
// as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/common/types.h"

namespace http {

class SiteGuard {
 public:
  SiteGuard() = default;
  // listenHost: the -a of the server ("localhost", "0.0.0.0", a name);
  // allowed: more host names to answer to (without port, any case).
  SiteGuard(std::string listenHost, std::vector<std::string> allowed);

  // Why req may not be served (to be answered with 403), or no error.
  // A page that a user opens from another site's link is a navigation:
  // with navigations true those are let through (they read a page, they
  // do not act); an API keeps them out.
  base::Error Check(const ServerRequest& req, bool navigations = false) const;

  // Whether a Host value ("name:port", "[::1]:port", "name") names us.
  bool HostAllowed(std::string_view hostHeader) const;

 private:
  std::string listenHost_;
  std::vector<std::string> allowed_;
};

// Splits a comma-separated list of host names (an option's value).
std::vector<std::string> SplitHostList(std::string_view text);

}  // namespace http

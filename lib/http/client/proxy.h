// The proxy rules of an HTTP client, as curl and Go read them from the
// environment, and the parts of a request URL that connections are keyed by.
#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>

#include "base/result.h"

namespace http {

// "host:port" of a URL, the port from its scheme when absent, brackets
// around an IPv6 address.
std::string HostPort(const boost::urls::url& u);
// The host without brackets, as the TLS check and SNI want it.
std::string BareHost(const boost::urls::url& u);
// What connections to u, through proxy when one is given, are pooled by.
std::string ConnKey(const boost::urls::url& u, const std::optional<boost::urls::url>& proxy);

// The proxy rules of the usual environment variables (HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY, or their lower-case forms).
struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyConfig FromEnvironment();
  // The proxy URL for a request URL; none for a direct connection.
  // Loopback hosts and "localhost" are never proxied.
  base::Result<std::optional<boost::urls::url>> ProxyFor(const boost::urls::url& target) const;
};

}  // namespace http

/*
 * Decides whether a request goes direct or through a proxy, and builds the text keys that
 * connections are pooled by. The decision starts from the environment strings: the target's scheme
 * picks one proxy address, loopback hosts and exclusion entries then rule it out, and the address
 * is parsed last. A malformed proxy address therefore fails just the requests that would have used
 * it. Nothing here looks up names or opens sockets, and no state is kept between calls.
 */
#include "http/client/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>

#include "base/text.h"
#include "network/network.h"

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace http {

std::string HostPort(const urls::url& u) {
  std::string host(u.encoded_host_address());
  std::string port = u.has_port() ? std::string(u.port()) : (u.scheme() == "https" ? "443" : "80");
  // A bare IPv6 address needs brackets or its colons would run into the port: ::1 with https
  // becomes [::1]:443.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + port;
}

std::string BareHost(const urls::url& u) {
  std::string h(u.encoded_host_address());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string ConnKey(const boost::urls::url& u, const std::optional<boost::urls::url>& proxy) {
  // A direct https request to example.com gives "https|example.com:443|"; a proxy's URL follows
  // the last bar, so direct and proxied connections never share a key.
  return std::string(u.scheme()) + "|" + HostPort(u) + "|" + (proxy ? std::string(proxy->buffer()) : "");
}

namespace {

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(h, ec);
  return !ec && a.is_loopback();
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  auto get = [](const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    // An upper-case variable set to nothing counts as unset, so the lower-case one still gets its
    // turn.
    if (v == nullptr || *v == '\0') v = std::getenv(lower);
    return std::string(v ? v : "");
  };
  return ProxyConfig{get("HTTP_PROXY", "http_proxy"), get("HTTPS_PROXY", "https_proxy"),
                     get("NO_PROXY", "no_proxy")};
}

namespace {

// One NO_PROXY entry against host (no brackets) and port.
bool noProxyMatch(std::string entry, const std::string& host, const std::string& port) {
  entry = base::ToLower(entry);
  if (entry == "*") return true;
  // CIDR block.
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    // A block can match a literal address only; a host name fails to parse here and is not
    // resolved.
    if (ec) return false;
    try {
      if (a.is_v4()) {
        auto net = asio::ip::make_network_v4(entry);
        return net.hosts().find(a.to_v4()) != net.hosts().end() || net.network() == a.to_v4();
      }
      auto net = asio::ip::make_network_v6(entry);
      return net.hosts().find(a.to_v6()) != net.hosts().end();
    } catch (...) {
      // make_network_v4 and make_network_v6 throw on a malformed block or one of the other address
      // family; such an entry counts as no match.
      return false;
    }
  }
  std::string entryHost = entry;
  std::string entryPort;
  if (auto hp = network::SplitHostPort(entry); hp.ok()) {
    entryHost = hp->first;
    entryPort = hp->second;
  } else if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    entryHost = entry.substr(1, entry.size() - 2);
  }
  // An entry with a port, such as example.com:8080, covers that port alone; one without covers
  // every port.
  if (!entryPort.empty() && entryPort != port) return false;
  std::string h = base::ToLower(host);
  if (!entryHost.empty() && entryHost.front() == '.') {
    // ".example.com" matches a.example.com but not example.com itself.
    return h.size() > entryHost.size() && h.ends_with(entryHost);
  }
  if (h == entryHost) return true;
  // "example.com" also matches its subdomains.
  return h.size() > entryHost.size() && h.ends_with("." + entryHost);
}

}  // namespace

base::Result<std::optional<urls::url>> ProxyConfig::ProxyFor(const urls::url& target) const {
  const std::string& raw = target.scheme() == "https" ? httpsProxy : httpProxy;
  if (raw.empty()) return std::optional<urls::url>();
  std::string host = BareHost(target);
  if (isLoopbackHost(host)) return std::optional<urls::url>();
  std::string port = target.has_port() ? std::string(target.port()) : (target.scheme() == "https" ? "443" : "80");
  for (std::string_view rest = noProxy; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // When no comma is left, rest becomes empty and ends the loop after this piece.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    std::string entry(piece);
    if (!entry.empty() && noProxyMatch(entry, host, port)) return std::optional<urls::url>();
  }
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->encoded_host().empty()) {
    return base::Errorf("invalid proxy address %s", base::Quote(raw).c_str());
  }
  // The parse result only points into text; this copy owns its characters and can be returned.
  urls::url u(*parsed);
  if (u.scheme() != "http") {
    return base::Errorf("proxy scheme %s not supported (http only)", std::string(u.scheme()).c_str());
  }
  return std::optional<urls::url>(std::move(u));
}

}  // namespace http

/*
 * Judges a request by its headers, method and TLS state, and refuses it with an error naming the
 * reason. Check settles the Host first, then what the browser declared in its Sec-Fetch headers,
 * then Origin. That order matters, since Origin is compared with an origin built from the Host,
 * which tells nothing until HostAllowed has accepted that name.
 */
#include "http/server/site_guard.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "network/network.h"

namespace http {

namespace {

// host of a Host value, without its port and brackets; empty when it is
// malformed.
std::string_view hostOf(std::string_view value) {
  if (value.empty()) return {};
  if (value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    return value.substr(1, close - 1);
  }
  auto colon = value.find(':');
  // Two colons without brackets, as in "::1", leave host and port inseparable, so the value counts
  // as malformed; "name:80" has one and yields "name".
  if (colon != std::string_view::npos && value.find(':', colon + 1) != std::string_view::npos) return {};
  return value.substr(0, colon);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// "scheme://host[:port]" lower-cased, the scheme's default port left out,
// as browsers write an Origin.
std::string originText(std::string_view scheme, std::string_view hostPort) {
  std::string out = base::ToLower(scheme) + "://" + base::ToLower(hostPort);
  std::string_view port = scheme == "https" ? ":443" : ":80";
  if (out.size() > port.size() && out.compare(out.size() - port.size(), port.size(), port) == 0) {
    out.resize(out.size() - port.size());
  }
  return out;
}

}  // namespace

SiteGuard::SiteGuard(std::string listenHost, std::vector<std::string> allowed)
    : listenHost_(std::move(listenHost)), allowed_(std::move(allowed)) {}

bool SiteGuard::HostAllowed(std::string_view hostHeader) const {
  std::string_view host = hostOf(hostHeader);
  if (host.empty()) return false;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // "localhost."
  if (base::EqualFold(host, "localhost") || endsWithFold(host, ".localhost")) return true;
  if (network::ParseAddr(host)) return true;
  // A Host of "." is empty once its dot is gone, and would equal an unset listenHost_ without the
  // first test.
  if (!listenHost_.empty() && base::EqualFold(host, listenHost_)) return true;
  for (const auto& name : allowed_) {
    if (base::EqualFold(host, name)) return true;
  }
  return false;
}

base::Error SiteGuard::Check(const ServerRequest& req, bool navigations) const {
  auto hosts = req.HeaderValues("Host");
  if (hosts.size() != 1 || !HostAllowed(hosts.front())) {
    return base::NewError("host not allowed: " + base::Shown(hosts.empty() ? "" : hosts.front(), 64));
  }
  auto sites = req.HeaderValues("Sec-Fetch-Site");
  bool navigation = false;
  for (const auto& mode : req.HeaderValues("Sec-Fetch-Mode")) navigation = navigation || mode == "navigate";
  // Reached only after the Host test. A form POST from another site is a navigation too, hence GET
  // alone skips the origin tests below.
  if (navigations && navigation && req.Method == "GET") return base::Error();
  for (const auto& site : sites) {
    if (base::EqualFold(site, "cross-site") || base::EqualFold(site, "same-site")) {
      return base::NewError("cross-site request refused");
    }
  }
  auto origins = req.HeaderValues("Origin");
  if (origins.empty()) return base::Error();
  std::string own = originText(req.TLSVersion ? "https" : "http", hosts.front());
  auto u = boost::urls::parse_absolute_uri(origins.front());
  // The parse result is tested before it is dereferenced. An Origin of "null" has no scheme, fails
  // to parse and is refused.
  if (origins.size() != 1 || !u || !u->has_authority() ||
      originText(u->scheme(), u->encoded_host_and_port()) != own) {
    return base::NewError("cross-site request refused: origin " + base::Shown(origins.front(), 64));
  }
  return base::Error();
}

std::vector<std::string> SplitHostList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto name = base::TrimSpace(text.substr(0, comma));
    // Blank entries are dropped, so "a, ,b" gives "a" and "b".
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace http

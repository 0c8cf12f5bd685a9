// The configuration of a responsiveness test server (the well-known URI
// "nq" of draft-ietf-ippm-responsiveness, §8.1): its three URLs and the
// optional host to connect to instead of theirs.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/result.h"

namespace tarvik {

// The most bytes a configuration may have.
constexpr std::size_t kMaxRPMConfig = 64 * 1024;

struct RPMConfig {
  boost::urls::url large, small, upload;
  std::string testEndpoint;  // empty: the URLs' host
};

// Reads a configuration. It is refused, with the reason, when it is no JSON
// object, when "version" is not 1, when one of the three URLs is missing or
// not an http or https URL, when a known name appears twice, or when the
// URLs do not name one host and port (they must share a connection).
// Unknown names are ignored; the older names (small_https_download_url,
// large_https_download_url, https_upload_url) stand in for missing ones.
base::Result<RPMConfig> ParseRPMConfig(std::string_view body);

// The configuration URL of the command's argument: a URL with a path as it
// is; a URL without one, or a host with an optional port, with the
// well-known path (an https URL for a host).
std::string RPMConfigURL(std::string_view arg);

}  // namespace tarvik

// Reading what a user names by path or URL: a local file, or the body of an
// HTTP(S) GET.
//
// These calls block the calling thread (a private event loop runs the
// request): call them from the command line's parser or from the blocking
// pool, never from an event loop.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"

namespace web {

// Bodies larger than this are refused (command files, pages and their
// scripts are far smaller).
inline constexpr int64_t kMaxBody = 64 << 20;

struct Response {
  int status = 0;
  std::string reason;  // "Not Found"
  std::string body;
};

// An HTTP or HTTPS GET of url (redirects followed, the system's roots
// trusted), whatever the answer's status, within timeout for the whole
// exchange, or until parent (when given) ends.
base::Result<Response> Get(const std::string& url, base::Duration timeout = std::chrono::seconds(30),
                           base::ContextPtr parent = nullptr);

// A text with a scheme ("http://…", "https://…") is fetched with Get, the
// body read whatever the status; anything else is a local file. A source
// that cannot be opened gives the system's or the transport's error.
base::Result<std::unique_ptr<std::istream>> OpenURI(const std::string& uri,
                                                    base::Duration timeout = std::chrono::seconds(30),
                                                    base::ContextPtr parent = nullptr);

// Whether text parses as a URL with a scheme.
bool HasScheme(const std::string& text);

}  // namespace web

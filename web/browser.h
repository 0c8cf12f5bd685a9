// Opening a page in the user's web browser.
#pragma once

#include <string>

#include "base/error.h"
#include "base/writer.h"

namespace web {

// Runs the first of "open", "xdg-open", "x-www-browser" and "www-browser"
// found on PATH with url as its only argument, its output going to out and
// err (discarded when null), and waits for it to end. Without any of them:
// "no web browser/method found". Blocks: not for an event loop.
base::Error OpenBrowser(const std::string& url, base::Writer* out = nullptr, base::Writer* err = nullptr);

}  // namespace web

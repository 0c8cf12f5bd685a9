// Showing a page in the user's browser without writing it anywhere: a
// one-shot local web server.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace web {

// Serves page on an ephemeral loopback port until it has been delivered
// once (or ctx ends), then stops; blocks the caller meanwhile (not for an
// event loop). With openBrowser the user's browser is opened on the page
// (OpenBrowser) and its failure returned; otherwise "page url = http://…"
// is printed on standard output.
base::Error OpenHTML(base::ContextPtr ctx, std::string page, bool openBrowser);

}  // namespace web

// The web files built into the program: the report page template, the
// chart scripts, styles, icons, ECharts and jQuery.
#pragma once

#include <string>

#include "http/common/types.h"
#include "web/static_fs.h"

namespace webview {

// Every embedded file by name ("viewer-echarts.html", "echarts.min.js",
// "themes/macarons.js").
const web::StaticFS& Statics();

// Serves GET and HEAD of files of fs under the request path with prefix
// removed ("/rt/statics/"); anything else gets 404.
http::Handler FileHandler(const web::StaticFS& fs, std::string prefix);

}  // namespace webview

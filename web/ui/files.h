// The files of the web user interface built into the program.
#pragma once

#include <string>
#include <string_view>

#include "web/static_fs.h"

namespace ui {

// The interface's own files: "index.html" (the plain page), "app.html"
// (the single-page app's shell), "app.js" (its bundle), "app.css",
// "ws.js", "favicon.ico", "icon.svg".
const web::StaticFS& Files();

// Files() with the chart scripts of the report page ("echarts.min.js",
// "tarvik-echarts.js", "gen-echarts.js"): what "/web/" serves.
const web::StaticFS& WebFiles();

// The app's shell for a mode ("app" or "viewer") and the program's
// version.
std::string AppPage(std::string_view mode, std::string_view version);

}  // namespace ui

/*
 * Assembles the interface's file set and fills in the app's shell page; the set is built on the
 * first call and shared by later ones.
 */
#include "web/ui/files.h"

#include "http/server/router.h"
#include "web/view/statics.h"

namespace ui {

const web::StaticFS& WebFiles() {
  static const web::StaticFS files = [] {
    web::StaticFS fs = Files();
    for (const char* name : {"echarts.min.js", "tarvik-echarts.js", "gen-echarts.js"}) {
      if (auto bytes = webview::Statics().Find(name)) fs.Add(name, *bytes);
    }
    return fs;
  }();
  return files;
}

std::string AppPage(std::string_view mode, std::string_view version) {
  std::string page(Files().Find("app.html").value_or(""));
  auto replace = [&page](std::string_view key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains the key is not
    // replaced again.
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + value.size())) {
      page.replace(at, key.size(), value);
    }
  };
  replace("{{.mode}}", http::HTMLEscape(mode));
  replace("{{.version}}", http::HTMLEscape(version));
  return page;
}

}  // namespace ui

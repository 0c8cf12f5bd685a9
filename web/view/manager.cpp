/*
 * Builds the live statistics page and mounts it on a router. NewViewManager settles the path and
 * creates the viewers, RegisterRoutes binds the page, the data routes and the static files, and
 * Page writes HTML whose embedded JSON tells the page's script which route to poll for which
 * chart. Page and RegisterRoutes both derive their URLs from path and the viewers' names, so
 * neither may change once the routes are registered.
 */
#include "web/view/manager.h"

#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "network/network.h"
#include "web/view/statics.h"

namespace asio = boost::asio;

namespace webview {

namespace {

// The body is taken by value so that it lives in the coroutine's frame while Write is suspended.
// The type is only a view, and w a reference: the callers here pass literals for the one, and the
// other must stay valid until the reply is done.
asio::awaitable<void> reply(http::ResponseWriter& w, std::string_view type, std::string body) {
  w.SetHeader("Content-Type", type);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetHeader("Cache-Control", "no-store");
  auto written = co_await w.Write(std::span<const char>(body.data(), body.size()));
  (void)written;
}

// The process's own figures for the debug route: memory and threads from
// /proc/self/status.
std::string processStats() {
  base::JSONWriter j("\t");
  j.BeginObject();
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    for (std::string_view key : {"VmRSS", "VmHWM", "VmSize", "Threads", "voluntary_ctxt_switches"}) {
      // The colon must follow the key directly, so a longer name with the same beginning does not
      // match. "Threads:\t8" gives "Threads": "8"; values stay text because the memory lines carry
      // a unit.
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
        std::string_view v(line);
        v.remove_prefix(key.size() + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        j.Key(key).String(v);
      }
    }
  }
  j.EndObject();
  return j.take();
}

}  // namespace

// Cancelling Ctx also ends the context in Smgr, which NewViewManager derives from it. Ctx is null
// in a manager that was not made there.
ViewManager::~ViewManager() {
  if (Ctx) Ctx->Cancel();
}

std::string ViewManager::Page() const {
  std::string base = "/" + path + "/statics/";
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tarvik Webview</title>\n";
  page += "<link rel=\"stylesheet\" href=\"" + base + "styles.css\">\n";
  // Plain script elements run in document order, so the libraries come before the scripts after
  // them, and all have run before the inline call at the end of the body.
  for (const char* s : {"echarts.min.js", "themes/macarons.js", "jquery.min.js", "tarvik-echarts.js", "tarvik-monitor.js"}) {
    page += "<script src=\"" + base + s + "\"></script>\n";
  }
  page += "</head>\n<body>\n<header><h1>Tarvik Webview</h1></header>\n<main class=\"monitor\">\n";
  base::JSONWriter charts;
  charts.BeginArray();
  for (const auto& v : Views) {
    const Chart& c = v->View();
    // The element's id is the same string as "id" in the JSON below, which ties the description to
    // its place on the page.
    page += "<div class=\"panel\"><div id=\"" + c.id + "\" class=\"chart\" style=\"width:800px;height:400px\"></div></div>\n";
    charts.BeginObject().Key("id").String(c.id).Key("kind").String(c.kind);
    // Whole milliseconds: a tick of 2 s becomes 2000, and any fraction of a millisecond is cut
    // off.
    charts.Key("tick").Int(std::chrono::duration_cast<std::chrono::milliseconds>(tick).count());
    charts.Key("max").Int(30).Key("route").String("/" + path + "/" + http::EscapePath(v->Name()));
    // The option is already JSON text, so it goes in raw; String would turn the object into a
    // quoted string.
    charts.Key("option").Raw(c.option).EndObject();
  }
  charts.EndArray();
  // Our JSON writer escapes "<", so the data cannot end its element.
  page += "</main>\n<script type=\"application/json\" id=\"charts\">" + charts.str() + "</script>\n";
  page += "<script>tarvikMonitor(JSON.parse(document.getElementById(\"charts\").textContent));</script>\n";
  page += "</body>\n</html>\n";
  return page;
}

void ViewManager::RegisterRoutes(http::Mux& mux) {
  auto log = base::log::Global();
  std::string root = "/" + path;
  // The handler holds a plain this, so the manager must live as long as the router can call it.
  // The data routes below copy the viewer's shared_ptr instead and keep it alive themselves.
  mux.Handle(root, [this](http::ServerRequest&, http::ResponseWriter& w) {
    return reply(w, "text/html; charset=utf-8", Page());
  });
  for (const auto& v : Views) {
    // The page asks for the escaped name; the router matches the decoded
    // path.
    std::string route = root + "/" + http::EscapePath(v->Name());
    log.Debug().Msgf("webviewer/route added %s", route.c_str());
    mux.Handle(root + "/" + v->Name(), [v](http::ServerRequest&, http::ResponseWriter& w) {
      return reply(w, "application/json", v->Serve().JSON());
    });
  }
  // The handler strips the prefix from the full request path, so it must be given the same prefix
  // it is mounted on.
  mux.Handle(root + "/statics/", FileHandler(Statics(), root + "/statics/"));
  if (debug) {
    auto stats = [](http::ServerRequest&, http::ResponseWriter& w) { return reply(w, "application/json", processStats()); };
    mux.Handle(root + "/rtstats", stats);
    mux.Handle(root + "/rtstats/", stats);
  }
}

base::Result<std::shared_ptr<ViewManager>> NewViewManager(base::Duration tick, std::string path,
                                                         const std::vector<std::string>& ifaces, bool debug) {
  // One slash at each end goes, so "/rt/" becomes "rt"; the code above puts the leading one back
  // when it builds a route.
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  auto links = network::GetNetInterfaces(ifaces);
  if (!links) return links.error();
  auto vm = std::make_shared<ViewManager>();
  vm->path = path;
  vm->tick = tick;
  vm->debug = debug;
  vm->Ctx = base::Context::WithCancel(base::Context::Background());
  vm->Smgr = std::make_shared<StatsMgr>(StatsMgr{tick, base::Context::WithCancel(vm->Ctx)});
  // This order is also the order of the panels on the page. The network viewers take their first
  // counter reading here.
  vm->Views = {NewNetInterfacesViewer(tick, *links, "tx", path), NewNetInterfacesViewer(tick, *links, "rx", path),
               NewCPUViewer(tick, path)};
  for (auto& v : vm->Views) v->SetStatsMgr(vm->Smgr);
  return vm;
}

}  // namespace webview

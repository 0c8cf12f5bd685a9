// The live statistics page ("/rt"): upload, download and CPU charts that
// poll small JSON routes, mounted on any HTTP router.
//
//   auto vm = webview::NewViewManager(tick, "rt", {}, false);
//   if (!vm) return vm.error();
//   (*vm)->RegisterRoutes(mux);  // "/rt", "/rt/<viewer>", "/rt/statics/…"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "http/server/router.h"
#include "web/view/viewers.h"

namespace webview {

class ViewManager {
 public:
  ~ViewManager();

  // Adds the page, the data route of every viewer, the statics and, with
  // debug, the process statistics under "/<path>/rtstats".
  void RegisterRoutes(http::Mux& mux);
  // The page that holds the charts.
  std::string Page() const;

  std::string path;  // without leading or trailing "/"
  base::Duration tick{};
  bool debug = false;
  std::shared_ptr<StatsMgr> Smgr;
  base::ContextPtr Ctx;
  std::vector<std::shared_ptr<Viewer>> Views;  // upload, download, CPU
};

// A manager for the named interfaces (empty: all) polled every tick; fails
// when an interface is unknown.
base::Result<std::shared_ptr<ViewManager>> NewViewManager(base::Duration tick, std::string path,
                                                         const std::vector<std::string>& ifaces, bool debug);

}  // namespace webview

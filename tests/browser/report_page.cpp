// Renders a stored JSON report as the report page, for the browser tests:
// `report_page REPORT.json PAGE.html` writes the page that `-html
// PAGE.html` writes for that report (an empty REPORT gives the page with
// its "open" button).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "web/view/report.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REPORT.json PAGE.html\n", argv[0]);
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream json;
  json << in.rdbuf();
  webview::GenerateHTMLReport(base::Context::Background(), argv[2], json.str());
  return 0;
}

// The live statistics viewers and routes, and the report page's template.
#include <gtest/gtest.h>

#include <cmath>

#include "network/network.h"
#include "web/html.h"
#include "web/view/manager.h"
#include "web/view/report.h"
#include "web/view/statics.h"

namespace {

using namespace std::chrono_literals;

// Checks the interface rates, the charts and routes built from them, and how report text is placed
// in its page. The first two tests read the live counters of the loopback interface, so they test
// bounds, counts and names instead of exact rates. The last one splits the finished page with the
// project's own tokenizer to see where the report's element begins and ends.
TEST(WebviewViewers, NetworkRatesStayFiniteWhenPollsComeTogether) {
  auto links = network::GetNetInterfaces({"lo"});
  ASSERT_TRUE(links.ok());
  auto counters = webview::GetNetStats(*links, "rx");
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_GE(counters[0], 0);
  // An unknown interface gives -1 in its place, which no real counter can be, instead of
  // shortening the list.
  EXPECT_EQ(webview::GetNetStats({{.Index = 99, .Name = "nosuch0"}}, "tx"), std::vector<double>{-1});

  auto viewer = webview::NewNetInterfacesViewer(1s, *links, "rx", "rt");
  EXPECT_EQ(viewer->Name(), "Network Interfacesrx");
  std::this_thread::sleep_for(5ms);
  auto first = viewer->Serve();
  // However close the next polls are, each answer has one finite value per
  // interface: a poll within the same millisecond repeats the last rates.
  for (int i = 0; i < 50; ++i) {
    auto next = viewer->Serve();
    ASSERT_EQ(next.values.size(), 1u);
    // A rate divides by the elapsed time, and a zero there would give infinity or NaN; this check
    // rejects both.
    EXPECT_TRUE(std::isfinite(next.values[0]));
    EXPECT_GE(next.values[0], 0);
  }
  EXPECT_EQ(first.time.size(), 8u);
  EXPECT_TRUE(first.JSON().starts_with("{\"values\":[")) << first.JSON();
}

TEST(WebviewManager, ChartsAndRoutesOfTheInterfacesThatAreUp) {
  EXPECT_FALSE(webview::NewViewManager(1s, "/rt/", {"nosuch0"}, false).ok());
  auto vm = webview::NewViewManager(1s, "/rt/", {"lo"}, false);
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  // The slashes around the given "/rt/" are dropped here, and the routes in the page put them
  // back.
  EXPECT_EQ((*vm)->path, "rt");
  // One interface yields three views, with its tx chart first and CPU last. The count is asserted
  // because the lines below index into the list.
  ASSERT_EQ((*vm)->Views.size(), 3u);
  EXPECT_EQ((*vm)->Views[0]->Name(), "Network Interfacestx");
  EXPECT_EQ((*vm)->Views[2]->Name(), "CPU");
  std::string page = (*vm)->Page();
  EXPECT_NE(page.find("\"route\":\"/rt/Network%20Interfacestx\""), std::string::npos);
  EXPECT_NE(page.find("\"max\":30"), std::string::npos);
  EXPECT_NE(page.find("<title>Tarvik Webview</title>"), std::string::npos);
  for (const char* s : {"echarts.min.js", "jquery.min.js", "tarvik-monitor.js", "themes/macarons.js",
                        "themes/westeros.js", "styles.css"}) {
    EXPECT_TRUE(webview::Statics().Find(s).has_value()) << s;
  }
}

TEST(WebviewReport, ReportTextCannotLeaveItsElement) {
  // In this raw string both backslashes are data, so JSON reads an escaped backslash followed by
  // u0060, which must not turn into a backtick.
  const std::string hostile = R"({"command":"get `x` ${alert(1)} \\u0060 </script><script>alert(2)</script>"})";
  auto page = webview::ReportPage(hostile);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  auto tokens = web::html::Tokenize(*page);
  int scripts = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != web::html::Token::StartTag || tokens[i].name != "script") continue;
    ++scripts;
    const auto* id = tokens[i].Find("id");
    if (id && id->value == "report") {
      EXPECT_EQ(tokens[i].Find("type")->value, "application/json");
      EXPECT_EQ(tokens[i + 1].raw,
                R"({"command":"get `x` ${alert(1)} \\u0060 \u003c/script>\u003cscript>alert(2)\u003c/script>"})");
    }
  }
  // The page's own scripts and the report: no script element came from the
  // report.
  EXPECT_EQ(scripts, 6);
  auto empty = webview::ReportPage("");
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(empty->find("<script type=\"application/json\" id=\"report\"></script>"), std::string::npos);
}

}  // namespace

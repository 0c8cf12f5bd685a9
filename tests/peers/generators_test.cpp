// bench and from with the real program: presets of several protocols in one
// run, and the example plan of the repository against a server.
#include <gtest/gtest.h>

#include "peers.h"

namespace {

using testsupport::num;
using testsupport::str;

// Maps each result's id to its row. The pointers lead into o.results, so o must outlive the map
// and stay unmodified; when two rows share an id, the later one wins.
std::map<std::string, const boost::json::object*> byID(const testsupport::Outcome& o) {
  std::map<std::string, const boost::json::object*> out;
  for (const auto& r : o.results) out[str(r, "id")] = &r.as_object();
  return out;
}

TEST(Bench, PresetsOfEveryKindReportEachRow) {
  auto o = testsupport::tarvik({"bench", "-s", "100m", "h1cg,h2cg,tg,qg,h1cp"});
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.Failure(), "");
  auto rows = byID(o);
  struct Want {
    std::string id, protocol;
    bool upload;
  } want[] = {{"HTTP/1.1", "HTTP/1.1", false}, {"HTTP/2(H2C)", "HTTP/2.0", false}, {"TCP", "TCP", false},
              {"QUIC", "QUIC", false}, {"HTTP/1.1 1", "HTTP/1.1", true}};
  ASSERT_EQ(rows.size(), std::size(want)) << o.run.out;
  for (const auto& w : want) {
    // Stops before the lookup below, where operator[] would insert a null pointer for a missing id
    // and dereference it.
    ASSERT_TRUE(rows.count(w.id)) << w.id << "\n" << o.run.out;
    const auto& r = *rows[w.id];
    // The lower-case suffix is decimal: 100m is 100,000,000 bytes, counted as sent for an upload
    // and as received otherwise.
    EXPECT_EQ(num(r, w.upload ? "txbytes" : "rxbytes"), 100'000'000) << w.id;
    EXPECT_EQ(str(r, "protocol"), w.protocol) << w.id;
    EXPECT_NE(o.run.out.find(w.id + "|"), std::string::npos) << "no table row for " << w.id;
  }
}

TEST(Bench, AnUnknownPresetEndsWithStatusOneAndRunsNothing) {
  auto o = testsupport::RunProgram(testsupport::TarvikPath(), {"bench", "-s", "1m", "h1cg,h9"});
  EXPECT_EQ(o.status, 1);
  // Comparing both streams in full shows that h1cg, though valid and listed first, printed
  // nothing.
  EXPECT_EQ(o.out + o.err, "unknown benchmark: 'h9'\n");
}

TEST(From, TheExamplePlanRunsLineAfterLine) {
  testsupport::Server server({});
  std::string plan = std::string(TARVIK_SOURCE_DIR) + "/examples/plan.txt";
  auto o = testsupport::tarvik({"from", "-var", "server=" + server.url(), "-var", "size=5M", plan});
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  auto rows = byID(o);
  // The upper-case suffix is binary: 5M is 5 << 20, or 5,242,880 bytes. A missing id makes at()
  // throw, which fails the test.
  EXPECT_EQ(num(*rows.at("download"), "rxbytes"), 5 << 20);
  EXPECT_EQ(num(*rows.at("upload"), "txbytes"), 5 << 20);
  EXPECT_EQ(num(*rows.at("download-4.1"), "rxbytes"), 5 << 20);
  // Batch names carry the plan's line number, so adding or removing lines above these entries in
  // plan.txt breaks both checks.
  EXPECT_EQ(str(*rows.at("upload"), "batchname"), "line 6 of " + plan);
  EXPECT_EQ(str(*rows.at("download-4.4"), "batchname"), "line 7 of " + plan);
}

}  // namespace

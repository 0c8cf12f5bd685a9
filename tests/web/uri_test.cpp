// Fetching by path or URL, and the browser opener, against a python HTTP
// fixture and stand-in browser programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "peers.h"
#include "web/browser.h"
#include "web/uri.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Fixture;

// Checks fetching over HTTP, opening local files and starting a browser. OpenURI hands back a
// stream, which this helper drains to its end so that the tests can compare plain strings. The
// tests keep two outcomes apart: an HTTP answer such as 404 is a successful result with a status,
// while a refused connection or a missing file is an error. The opener test fills its directory
// step by step, so the order of its blocks matters.
std::string readAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

TEST(WebGet, AnswersKeepTheirStatusAndBody) {
  Fixture peer("status");
  auto ok = web::Get(peer.url() + "/echo?text=get%20-n%202%20x");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "get -n 2 x");

  auto missing = web::Get(peer.url() + "/404");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");

  // OpenURI reads the body whatever the status.
  auto opened = web::OpenURI(peer.url() + "/echo?text=then");
  ASSERT_TRUE(opened.ok());
  // The first star opens the Result, the second follows the pointer to the stream inside it.
  EXPECT_EQ(readAll(**opened), "then");
}

TEST(WebGet, FailuresAndTimeLimitsEndTheCall) {
  Fixture slow("slow");
  auto start = std::chrono::steady_clock::now();
  auto r = web::Get(slow.url() + "/", 500ms);
  EXPECT_FALSE(r.ok());
  // Much looser than the 500 ms limit, so a busy machine does not fail the test while a call that
  // hangs still does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  auto refused = web::Get("http://127.0.0.1:1/");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos) << refused.error().Message();

  auto scheme = web::Get("ftp://127.0.0.1/x");
  EXPECT_FALSE(scheme.ok());
}

TEST(WebOpenURI, LocalFiles) {
  std::string path = testsupport::tempPath("plan.txt");
  std::ofstream(path) << "get x\n";
  auto f = web::OpenURI(path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(readAll(**f), "get x\n");

  auto missing = web::OpenURI(path + ".none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos) << missing.error().Message();
  EXPECT_FALSE(web::HasScheme(path));
  EXPECT_TRUE(web::HasScheme("https://example.com/x"));
}

// Keeps all text written to it and reports the full length, so the caller never sees a short
// write.
struct Captured : base::Writer {
  std::string text;
  base::Result<std::size_t> Write(std::string_view d) override {
    text += d;
    return d.size();
  }
};

TEST(WebOpenBrowser, RunsTheFirstOpenerFoundOrSaysThereIsNone) {
  std::string dir = testsupport::tempPath("bin");
  mkdir(dir.c_str(), 0755);
  testsupport::WithPath(dir, [] {
    auto err = web::OpenBrowser("http://127.0.0.1:1/");
    EXPECT_EQ(err.Message(), "no web browser/method found");
  });

  // xdg-open comes before x-www-browser; its output reaches the writers.
  std::ofstream(dir + "/x-www-browser") << "#!/bin/sh\necho wrong\n";
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\necho \"opened $1\"\necho note >&2\n";
  chmod((dir + "/x-www-browser").c_str(), 0755);
  chmod((dir + "/xdg-open").c_str(), 0755);
  Captured out, err;
  // The URL has a space and must still arrive as one argument: the script prints $1 alone.
  testsupport::WithPath(dir, [&] { EXPECT_FALSE(web::OpenBrowser("http://h/a b", &out, &err)); });
  EXPECT_EQ(out.text, "opened http://h/a b\n");
  EXPECT_EQ(err.text, "note\n");

  // Rewriting an existing file keeps its mode, so no second chmod is needed.
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\nexit 3\n";
  // x-www-browser is still there and would succeed, so this also shows that a failing opener's
  // status is returned without trying the next.
  testsupport::WithPath(dir, [&] { EXPECT_EQ(web::OpenBrowser("http://h/").Message(), "exit status 3"); });
}

}  // namespace

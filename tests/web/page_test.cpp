// Inlining a page's scripts and style sheets, the tokenizer that keeps the
// rest of the page as written, and the one-shot page server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "peers.h"
#include "web/html.h"
#include "web/inline.h"
#include "web/openhtml.h"

namespace {

using testsupport::contains;

// Checks three parts of the web library: a table of pages goes through the inliner, markup goes
// through a tokenize and render round trip, and the page server is run against shell scripts that
// act as the browser. The table's local sources come from the one set built here on the first
// call, so editing an entry also changes the expected pages. The browser tests write a script into
// a temporary directory, use that directory as the search path and compare the file the script
// leaves behind. The last test does the same through the whole program.
const web::StaticFS& files() {
  static const web::StaticFS fs({
      {"a.js", "var a = 1;"},
      {"m.js", "import x from 'y';\n  import {z} from \"w\";  \nlet q = 1;\nimportant();\nimport;"},
      {"s.css", "body{color:red}"},
      {"end.js", "var s = '</SCRIPT>';"},
  });
  return fs;
}

TEST(WebInline, RulesAsATable) {
  testsupport::Fixture peer("status");
  // The peer sends the decoded text back as the body: var%20r%3D2%3B comes out as "var r=2;",
  // which the row that fetches expects between the tags.
  const std::string remote = peer.url() + "/echo?text=var%20r%3D2%3B";
  struct Case {
    const char* what;
    std::string page;
    bool includeRemote;
    std::string want;  // the page, or the error
    // Defaults to false so that only the rows expecting an error have to set it.
    bool fails = false;
  } cases[] = {
      {"local script, other attributes kept", "<script src=\"a.js\" defer></script>", false,
       "<script defer=\"\">\nvar a = 1;\n</script>"},
      {"remote script kept without the flag", "<script src=\"" + remote + "\"></script>", false,
       "<script src=\"" + remote + "\"></script>"},
      {"remote script fetched with the flag", "<script src=\"" + remote + "\"></script>", true,
       "<script>\nvar r=2;\n</script>"},
      {"remote script that is not there", "<script src=\"" + peer.url() + "/404\"></script>", true,
       "inline html failed:GET " + peer.url() + "/404 returned : Not Found (404)", true},
      {"stylesheet becomes a style element", "<link rel=\"stylesheet\" href=\"s.css\" media=\"all\">", false,
       "<style>\nbody{color:red}\n</style>"},
      {"rel differing in case is left alone", "<link rel=\"Stylesheet\" href=\"s.css\">", false,
       "<link rel=\"Stylesheet\" href=\"s.css\">"},
      {"removeimports drops import lines only", "<script src=\"m.js\" removeimports=\"true\"></script>", false,
       "<script removeimports=\"true\">\nlet q = 1;\nimportant();\nimport;\n\n</script>"},
      {"removeimports other than true keeps them", "<script removeimports=\"yes\" src=\"m.js\"></script>", false,
       "<script removeimports=\"yes\">\nimport x from 'y';\n  import {z} from \"w\";  \nlet q = 1;\nimportant();\nimport;\n</script>"},
      {"missing file", "<p><script src=\"none.js\"></script>", false,
       "inline html failed:open none.js: file does not exist", true},
      {"source that is no URL", "<script src=\"http://[::1\"></script>", false, "inline html failed:parse", true},
      {"an end tag inside a script cannot close it", "<script src=\"end.js\"></script>", false,
       "<script>\nvar s = '<\\/SCRIPT>';\n</script>"},
      {"inline scripts, comments and text keep their bytes",
       "<!DOCTYPE html>\n<!-- <script src=\"a.js\"></script> -->\n<P class=x>1 < 2 &amp; 3</P>"
       "<SCRIPT>if (a<b && c>d) { s = \"<link rel='stylesheet' href='s.css'>\"; }</SCRIPT ><style>a>b{}</style><br/>",
       false,
       "<!DOCTYPE html>\n<!-- <script src=\"a.js\"></script> -->\n<P class=x>1 < 2 &amp; 3</P>"
       "<SCRIPT>if (a<b && c>d) { s = \"<link rel='stylesheet' href='s.css'>\"; }</SCRIPT ><style>a>b{}</style><br/>"},
      {"entities in a source are decoded", "<script src=\"a&#46;js\"></script>", false,
       "<script>\nvar a = 1;\n</script>"},
  };
  for (const auto& c : cases) {
    auto got = web::InlineFromString(c.page, files(), c.includeRemote);
    if (c.fails) {
      // An ASSERT, since the next line reads the error, which exists only when the call failed.
      ASSERT_FALSE(got.ok()) << c.what;
      // For a failing row, want is only a prefix: the row with the bad URL stops at "parse" and
      // leaves the rest of the message open.
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(WebHTML, CutMarkupIsTextAndAttributesAreRead) {
  // In each string a '<' never becomes a finished tag or comment: a space or digit follows it, or
  // the input ends first. Rendering the tokens must give back the same bytes.
  for (std::string page : {"a < b", "<p class=\"open", "<!-- no end", "</", "<a href='x'", "x<3"}) {
    EXPECT_EQ(web::html::Render(web::html::Tokenize(page)), page);
  }
  // One tag holds three attribute forms: quoted with spaces around the equals sign, unquoted, and
  // without a value. Names are looked up in lower case, so HREF is found as href, and the bare one
  // reads as an empty string.
  auto tokens = web::html::Tokenize("<A HREF = 'x y' Data-K=v checked>");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].name, "a");
  ASSERT_EQ(tokens[0].attrs.size(), 3u);
  EXPECT_EQ(tokens[0].Find("href")->value, "x y");
  EXPECT_EQ(tokens[0].Find("data-k")->value, "v");
  EXPECT_EQ(tokens[0].Find("checked")->value, "");
}

TEST(WebOpenHTML, ServesThePageOnceThenStops) {
  std::string dir = testsupport::tempPath("browser");
  mkdir(dir.c_str(), 0755);
  // A stand-in browser: reads the page, then tries once more after the
  // server has had time to stop.
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\n"
                                   << "echo \"$1\" > " << dir << "/url\n"
                                   << "/usr/bin/curl -s -o " << dir << "/page \"$1\" || exit 9\n";
  // A file made by ofstream has no execute bit. The temporary stream is closed at the end of its
  // statement, so the script is complete before it can run.
  chmod((dir + "/xdg-open").c_str(), 0755);
  const std::string page = "<html><body>once</body></html>";
  base::Error err;
  testsupport::WithPath(dir, [&] { err = web::OpenHTML(base::Context::Background(), page, true); });
  ASSERT_FALSE(err) << err.Message();
  // Read without waiting, so this also requires that the script has finished writing before
  // OpenHTML returns.
  EXPECT_EQ(testsupport::slurp(dir + "/page"), page);

  // OpenHTML returned: its listener is closed.
  std::string url = testsupport::slurp(dir + "/url");
  // Must hold before the next line: on an empty string, size() - 1 would wrap around.
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // The script's echo ended the URL with a newline, so the last character is cut off before curl
  // gets it.
  auto again = testsupport::RunProgram("curl", {"-s", "-m", "5", url.substr(0, url.size() - 1)});
  // Without -f, curl exits with 0 even for an HTTP error page, so a nonzero status means that no
  // complete answer came.
  EXPECT_NE(again.status, 0);
  EXPECT_FALSE(contains(again.out, "once"));

  // Twice in one process: each call has its own router.
  testsupport::WithPath(dir, [&] { err = web::OpenHTML(base::Context::Background(), "second", true); });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(testsupport::slurp(dir + "/page"), "second");
}

TEST(WebOpenHTML, EndsWithoutBrowserOrWhenItsContextEnds) {
  std::string dir = testsupport::tempPath("empty");
  mkdir(dir.c_str(), 0755);
  base::Error err;
  testsupport::WithPath(dir, [&] { err = web::OpenHTML(base::Context::Background(), "x", true); });
  EXPECT_EQ(err.Message(), "no web browser/method found");

  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call: no client asks for the page here, so the context has to end the
  // wait, and ending that way is not an error.
  ctx->Cancel();
  testing::internal::CaptureStdout();
  err = web::OpenHTML(ctx, "x", false);
  // Ends the capture before the checks, so that their failure messages reach the real standard
  // output.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(out.starts_with("page url = http://127.0.0.1:")) << out;
}

// The program's -html option: a page on standard output, and ":" through
// the user's browser, which must exist.
TEST(WebOpenHTML, ReportOptionOfTheProgram) {
  const std::vector<std::string> run = {"server", "-id", "s1", "get", "tarvik://s1/1M"};
  auto page = testsupport::RunTarvik(testsupport::concat({"-text", "", "-html", "-"}, run));
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(contains(page.out, "<title>Tarvik Results</title>"));
  EXPECT_TRUE(contains(page.out, "<script type=\"application/json\" id=\"report\">{"));
  EXPECT_FALSE(contains(page.out, "<script src=")) << "inlined";

  std::string dir = testsupport::tempPath("nobrowser");
  mkdir(dir.c_str(), 0755);
  // The directory is still empty, so the program finds no opener and must exit with 1.
  auto none = testsupport::RunTarvik(testsupport::concat({"-nocolor", "-text", "", "-html", ":"}, run),
                                     {.env = {{"PATH", dir}}});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.out + none.err, "could not open html: no web browser/method found")) << none.out << none.err;

  // curl needs its full path, because the PATH passed down to the script names only this
  // directory.
  std::ofstream(dir + "/www-browser") << "#!/bin/sh\n/usr/bin/curl -s -o " << dir << "/page \"$1\"\n";
  chmod((dir + "/www-browser").c_str(), 0755);
  auto shown = testsupport::RunTarvik(testsupport::concat({"-text", "", "-html", ":"}, run), {.env = {{"PATH", dir}}});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(testsupport::slurp(dir + "/page"), "<title>Tarvik Results</title>"));
}

}  // namespace

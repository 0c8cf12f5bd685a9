/*
 * Tests the decisions a speed test server makes about a request, by calling its functions directly
 * with literal input, without opening a connection. A request path runs through RouteRoot and
 * MatchDownloadPath to PlanDownload, which combines the matched path with the query parameters and
 * a size limit and yields either a plan or a refusal. Refusals travel as errors inside
 * base::Result, and ReplyFor turns them into the status and text the tests compare. Further groups
 * cover the configuration document and the authority it is built from, transfer identifiers, the
 * landing page and error bodies. Most groups are tables whose rows are independent of each other.
 */
#include "tarvik/speedtest/speedtest.h"

#include "http/common/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <ctime>
#include <set>

#include "base/text.h"
#include "base/writer.h"
#include "humanize/humanize.h"
#include "tarvik/jobs/host_parameters.h"

namespace tarvik {

// GoogleTest looks this printer up by the argument's namespace, so it has to stay in tarvik and
// outside the unnamed namespace below; otherwise a failed comparison falls back to a generic dump.
// Quoting the message makes line breaks and stray spaces visible.
void PrintTo(const ErrorReply& r, std::ostream* os) { *os << r.status << " " << base::Quote(r.message); }

namespace {

using namespace std::chrono_literals;

// The reply a refused result stands for; fails the test when it holds a value.
template <class T>
ErrorReply refusal(const base::Result<T>& r) {
  // ASSERT_FALSE would not compile here, because it returns void from the enclosing function. The
  // check therefore lets execution go on, and the next line has to avoid asking a successful
  // result for its error.
  EXPECT_FALSE(r.ok());
  return r.ok() ? ErrorReply{} : ReplyFor(r.error());
}

// ---------------------------------------------------------------------------
// Download path grammar

TEST(MatchDownloadPath, AcceptsSizeWithOptionalUnitAndExtension) {
  // The unit letter stays in the size text and the dot stays in the extension, so "/10M.bin"
  // splits into "10M" and ".bin". Nothing is converted at this stage: "007" keeps its zeros, and
  // the letter keeps its case, which later decides between 1000 and 1024.
  struct Case {
    std::string path, size, extension;
  } cases[] = {
      {"/0", "0", ""},
      {"/1000", "1000", ""},
      {"/1k", "1k", ""},
      {"/1K", "1K", ""},
      {"/10M.bin", "10M", ".bin"},
      {"/10k.html", "10k", ".html"},
      {"/1g.zip", "1g", ".zip"},
      {"/7e", "7e", ""},
      {"/2P.Tar9", "2P", ".Tar9"},
      // A fraction is not part of the size: it reads as an extension.
      {"/1.5g", "1", ".5g"},
      {"/007.x", "007", ".x"},
  };
  for (const auto& c : cases) {
    auto m = MatchDownloadPath(c.path);
    // Stops the test rather than continuing, since the next line dereferences the optional.
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(*m, (DownloadPath{c.size, c.extension})) << c.path;
  }
}

// The match has to cover the whole path: one run of digits, at most one unit letter, at most one
// extension of letters and digits. That is why "/1.5k.bin" fails although "/1.5g" is accepted:
// ".5k" already takes the place of the single extension. The trailing newline in "/1k\n" guards
// against an end-of-line match that would ignore it.
TEST(MatchDownloadPath, RejectsEverythingElse) {
  for (std::string path : {"/", "/1kb", "/k", "/-1", "/10x", "/foo", "/a/b", "/dir/", "/1k.",
                           "/1k.bin/", "/1k.b-n", "/1.5k.bin", "/1 ", "/ 1", "/1k\n", "/+1",
                           "/1..bin", "/1k.bin.gz", "/1kk", "/0x10"}) {
    EXPECT_FALSE(MatchDownloadPath(path).has_value()) << path;
  }
}

// ---------------------------------------------------------------------------
// Root dispatch

TEST(RouteRoot, DispatchesByMethodPathAndGUIDHeader) {
  // The guids field is the number of GUID headers in the request. For GET and HEAD, zero leaves
  // the decision to the path, one selects the record fetch and more than one is refused. The POST
  // and PUT rows without a record fetch show that uploads ignore the count, as the row with three
  // headers does. An empty method counts as GET, while "get" is refused, so methods are compared
  // with case.
  struct Case {
    std::string method, path;
    size_t guids;
    RootAction action;
    ErrorReply refusal;
  } cases[] = {
      {"GET", "/", 0, RootAction::LandingPage, {}},
      {"", "/", 0, RootAction::LandingPage, {}},
      {"GET", "/10M", 0, RootAction::Download, {}},
      {"GET", "/foo", 0, RootAction::Refuse, {404, "Not found (no regexp match)"}},
      {"GET", "/10x", 0, RootAction::Refuse, {404, "Not found (no regexp match)"}},
      {"GET", "/dir/", 0, RootAction::Refuse, {404, "Not found (no regexp match)"}},
      // With the GUID header the path is never looked at.
      {"GET", "/10M", 1, RootAction::FetchRecord, {}},
      {"GET", "/", 1, RootAction::FetchRecord, {}},
      {"GET", "/foo", 2, RootAction::Refuse, {400, "too many x-tarvik-guid header"}},
      {"POST", "/", 0, RootAction::Upload, {}},
      {"POST", "/x", 0, RootAction::Nothing, {}},
      {"PUT", "/x", 0, RootAction::Upload, {}},
      {"PUT", "/", 3, RootAction::Upload, {}},
      // HEAD is routed as the GET whose head it gets.
      {"HEAD", "/", 0, RootAction::LandingPage, {}},
      {"HEAD", "/10M", 0, RootAction::Download, {}},
      {"HEAD", "/", 1, RootAction::FetchRecord, {}},
      // Other methods are refused, whatever the path.
      {"DELETE", "/", 0, RootAction::Refuse, {405, "Method Not Allowed"}},
      {"PATCH", "/10M", 0, RootAction::Refuse, {405, "Method Not Allowed"}},
      {"CONNECT", "/", 0, RootAction::Refuse, {405, "Method Not Allowed"}},
      {"OPTIONS", "/", 1, RootAction::Refuse, {405, "Method Not Allowed"}},
      {"get", "/", 0, RootAction::Refuse, {405, "Method Not Allowed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " guids=" + std::to_string(c.guids));
    RootRoute r = RouteRoot(c.method, c.path, c.guids, false);
    EXPECT_EQ(r.action, c.action);
    // The expected refusal is filled in just for the Refuse rows; in the others it is an empty
    // placeholder and says nothing about the route.
    if (c.action == RootAction::Refuse) {
      EXPECT_EQ(r.refusal, c.refusal);
    }
  }
  // The table compares actions and refusals, so the split path that a Download route carries for
  // PlanDownload needs its own check.
  EXPECT_EQ(RouteRoot("GET", "/10M.bin", 0, false).download, (DownloadPath{"10M", ".bin"}));
}

// ---------------------------------------------------------------------------
// Responsiveness test configuration

TEST(RouteRoot, ConfigurationOnlyAtItsPathAndWhereServed) {
  // The served flag stands for the answer of ServesConfiguration. It matters for one exact path,
  // compared with case and without a trailing slash; when it is false, that path falls through to
  // the download grammar, which it does not match, and ends as a refusal.
  struct Case {
    std::string method, path;
    size_t guids;
    bool served;
    RootAction action;
  } cases[] = {
      {"GET", "/.well-known/nq", 0, true, RootAction::Configuration},
      {"HEAD", "/.well-known/nq", 0, true, RootAction::Configuration},
      {"", "/.well-known/nq", 0, true, RootAction::Configuration},
      // Not served (clear text, or a size limit below the large download):
      // a path like any other.
      {"GET", "/.well-known/nq", 0, false, RootAction::Refuse},
      {"GET", "/.well-known/nq/", 0, true, RootAction::Refuse},
      {"GET", "/.well-known/NQ", 0, true, RootAction::Refuse},
      {"GET", "/.well-known/nq/x", 0, true, RootAction::Refuse},
      {"GET", "/.well-known/", 0, true, RootAction::Refuse},
      // The record fetch and the methods keep their meaning there.
      {"GET", "/.well-known/nq", 1, true, RootAction::FetchRecord},
      {"DELETE", "/.well-known/nq", 0, true, RootAction::Refuse},
      {"PUT", "/.well-known/nq", 0, true, RootAction::Upload},
      // The other routes do not move.
      {"GET", "/", 0, true, RootAction::LandingPage},
      {"GET", "/8G", 0, true, RootAction::Download},
      {"POST", "/", 0, true, RootAction::Upload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " guids=" + std::to_string(c.guids) +
                 " served=" + std::to_string(c.served));
    EXPECT_EQ(RouteRoot(c.method, c.path, c.guids, c.served).action, c.action);
  }
}

// Every URL of the configuration is on the host asked for, over https, and
// is a route of the root that answers as the draft asks: one byte, at
// least 8 GB (both application/octet-stream), and an upload by POST.
TEST(ConfigurationJSON, URLsAreRoutesOfTheAskedHost) {
  // Each entry gives the method a client uses on that URL and the least number of bytes it must
  // deliver. A missing size marks an upload, where there is no download to plan.
  const std::map<std::string, std::pair<std::string, std::optional<int64_t>>> want = {
      {"small_download_url", {"GET", 1}},          {"small_https_download_url", {"GET", 1}},
      {"large_download_url", {"GET", 8000000000}}, {"large_https_download_url", {"GET", 8000000000}},
      {"upload_url", {"POST", std::nullopt}},      {"https_upload_url", {"POST", std::nullopt}},
  };
  // The logger writes to this buffer without owning it, so the buffer is declared first and is
  // destroyed last.
  base::StringWriter out;
  base::log::Logger log{base::log::AdaptWriter(base::log::Unowned(out))};
  // The authorities cover a port, a bracketed IPv6 literal, a bare IPv4 address, and a name with
  // mixed case and a trailing dot. The last one fails if the document normalizes the host instead
  // of repeating it as given.
  for (std::string authority : {"localhost:8443", "[2001:db8::1]:443", "192.0.2.1", "Example.NET."}) {
    SCOPED_TRACE(authority);
    auto config = boost::json::parse(ConfigurationJSON(authority)).as_object();
    EXPECT_EQ(config.at("version"), 1);
    EXPECT_FALSE(config.contains("test_endpoint"));
    const auto& urls = config.at("urls").as_object();
    // Equal counts together with the lookup of each key below prove that the two key sets are the
    // same, so neither a missing URL nor an extra one goes unnoticed.
    ASSERT_EQ(urls.size(), want.size());
    for (const auto& [key, value] : urls) {
      SCOPED_TRACE(std::string(key));
      ASSERT_TRUE(want.contains(std::string(key)));
      auto [method, atLeast] = want.at(std::string(key));
      auto url = boost::urls::parse_absolute_uri(value.as_string());
      ASSERT_TRUE(url) << value;
      EXPECT_EQ(url->scheme(), "https");
      EXPECT_EQ(std::string(url->encoded_authority()), authority);
      // The steps below use just the path and plan with empty query parameters. A query in the URL
      // would change what a client gets without this test seeing it, so there must be none.
      EXPECT_FALSE(url->has_query());
      RootRoute route = RouteRoot(method, url->path(), 0, true);
      if (!atLeast) {
        EXPECT_EQ(route.action, RootAction::Upload);
        continue;
      }
      ASSERT_EQ(route.action, RootAction::Download);
      // Planning with the default body limit shows that the advertised downloads pass under the
      // default configuration, not merely that their paths are well formed.
      auto plan = PlanDownload(route.download, {}, HostParameters().MaxBodySize, log);
      ASSERT_TRUE(plan.ok()) << plan.error().Message();
      // The small download must be exactly one byte; for the large one the figure is a lower
      // bound, so a size in binary units such as 8589934592 satisfies 8000000000.
      if (*atLeast == 1) EXPECT_EQ(plan->size, 1);
      EXPECT_GE(plan->size, *atLeast);
      EXPECT_EQ(plan->contentType, "application/octet-stream");
    }
  }
}

// The configuration is served where its large download is.
TEST(ServesConfiguration, OverTLSWhenTheSizeLimitLetsTheLargeDownloadThrough) {
  // The size is taken from the constant path rather than repeated here, so changing the path moves
  // the expectation with it.
  auto large = MatchDownloadPath(kLargeDownloadPath);
  ASSERT_TRUE(large);
  base::StringWriter out;
  base::log::Logger log{base::log::AdaptWriter(base::log::Unowned(out))};
  // 8 << 30 is 8589934592. Testing that limit and the one a byte lower catches a comparison that
  // is off by one. The int64_t casts are needed because the shift would overflow a 32-bit int.
  for (int64_t limit :
       {HostParameters().MaxBodySize, int64_t{8} << 30, (int64_t{8} << 30) - 1, int64_t{1000000000}}) {
    SCOPED_TRACE(limit);
    // The expected value is what PlanDownload itself decides for the same limit. The two must
    // agree, or clients would be handed a configuration whose large download is answered with 413.
    EXPECT_EQ(ServesConfiguration(true, limit), PlanDownload(*large, {}, limit, log).ok());
    EXPECT_FALSE(ServesConfiguration(false, limit));
  }
}

TEST(ValidAuthority, PlainHostAndPortOnly) {
  // 253 characters: three labels of 63 and one of 61.
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(61, 'd');
  // Checks the arithmetic of the fixture, 63 + 1 + 63 + 1 + 63 + 1 + 61, because the rows that add
  // one character depend on starting exactly at the limit.
  ASSERT_EQ(longName.size(), 253u);
  // clang-format off
  const std::string good[] = {
      "localhost", "localhost:8443", "LocalHost:1", "a", "example.net", "a-b.example.net:65535",
      "xn--bcher-kva.example", "1a.example", "example.1a", "example.net.", "example.net.:443",
      std::string(63, 'x') + ".example", longName, longName + ".:65535",
      "127.0.0.1", "127.0.0.1:8443", "0.0.0.0", "255.255.255.255:80",
      "[::1]", "[::1]:8443", "[2001:db8::1]:443", "[2001:DB8:0:0:0:0:0:A]", "[::ffff:127.0.0.1]:443", "[::]",
  };
  // A single trailing dot is accepted and does not count towards the 253 characters, as longName
  // with a dot and a port shows. Digits may start a label, and "example.1a" passes because its
  // last label is not purely numeric.
  for (const auto& text : good) EXPECT_TRUE(ValidAuthority(text)) << base::Quote(text);

  const std::string bad[] = {
      // Empty parts and ports
      "", ":443", "localhost:", "localhost:0", "localhost:080", "localhost:65536", "localhost:99999",
      "localhost:123456", "localhost:+80", "localhost:-1", "localhost:8443:1", "localhost:8o",
      // Line breaks, spaces, control and other bytes
      "localhost\r\nX-Injected: 1", "localhost\n", "localhost\r", "localhost\t", "local host", " localhost",
      "localhost ", "localhost :80", "localhost: 80", std::string("local\0host", 10), "ex\xc3\xa4mple.net",
      "a_b.example", "a,b", "a;b", "<script>", "a\"b", "a'b",
      // User information, paths, queries, fragments, escapes
      "user@localhost", "user:pw@localhost:8443", "@localhost", "localhost/", "localhost/path", "/localhost",
      "localhost?x=1", "localhost#f", "local%68ost", "localhost\\x", "https://localhost",
      // Labels, lengths
      "-localhost", "localhost-", "a.-b", "a..b", ".localhost", ".", "..", "a..",
      std::string(64, 'x') + ".example", longName + "d", longName + "d.", longName + ".:655350",
      std::string(kMaxAuthority + 1, 'a'),
      // Numbers that are not IPv4 literals
      "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.2.3.4.", "123", "0x7f.0.0.1",
      "example.123", "1.2.3.-4",
      // IPv6 literals
      "::1", "::1:80", "[::1", "::1]", "[::1]x", "[::1]:", "[::1]:0", "[::1]:65536", "[::1]]", "[[::1]]",
      "[fe80::1%25eth0]", "[fe80::1%eth0]:80", "[v1.fe]", "[1.2.3.4]", "[]", "[::g]", "[:::1]", "[::1] :80",
      "[ ::1]", "[::1]:80]",
  };
  // clang-format on
  for (const auto& text : bad) EXPECT_FALSE(ValidAuthority(text)) << base::Quote(text);
}

// ---------------------------------------------------------------------------
// Download request

class PlanDownloadTest : public ::testing::Test {
 protected:
  // Runs a request target through the same steps as a request: the part before the question mark
  // goes to the path grammar, and the whole target to the query parser. Without a question mark,
  // find returns npos and substr keeps the full string. The default limit of 40000000000 is high
  // enough that cases about other parameters do not trip over the size.
  base::Result<DownloadPlan> plan(std::string target, int64_t maxBody = 40000000000) {
    std::string path = target.substr(0, target.find('?'));
    auto match = MatchDownloadPath(path);
    // A target that does not match is a mistake in the test. The failure is recorded without
    // leaving the function, which is why the next line falls back to an empty path instead of
    // dereferencing.
    EXPECT_TRUE(match.has_value()) << path;
    return PlanDownload(match.value_or(DownloadPath{}), QueryParams::FromTarget(target), maxBody,
                        log_);
  }
  std::string logs() const { return out_.str(); }

  // Members are built in declaration order and destroyed in reverse. The logger keeps an unowned
  // reference to the buffer, so the buffer has to come first.
  base::StringWriter out_;
  base::log::Logger log_{base::log::AdaptWriter(base::log::Unowned(out_))};
};

TEST_F(PlanDownloadTest, SizesFollowTheUnitLetterAndZeroBecomesOne) {
  // A lower-case unit counts in powers of 1000 and an upper-case one in powers of 1024: "10m" is
  // 10000000, "10M" is 10 * 1048576 = 10485760. "/1.5k" asks for one byte, since ".5k" is read as
  // an extension. The requested field keeps the 0 of "/0" while size becomes 1.
  struct Case {
    std::string target;
    uint64_t requested;
    int64_t size;
  } cases[] = {
      {"/0", 0, 1},
      {"/1", 1, 1},
      {"/1k", 1000, 1000},
      {"/1K", 1024, 1024},
      {"/10m", 10000000, 10000000},
      {"/10M.bin", 10485760, 10485760},
      {"/1.5k", 1, 1},
  };
  for (const auto& c : cases) {
    auto p = plan(c.target);
    ASSERT_TRUE(p.ok()) << c.target << ": " << p.error().Message();
    EXPECT_EQ(p->requested, c.requested) << c.target;
    EXPECT_EQ(p->size, c.size) << c.target;
    EXPECT_EQ(p->chunkSize, kDefaultChunkSize) << c.target;
    EXPECT_FALSE(p->oldMethod) << c.target;
  }
}

TEST_F(PlanDownloadTest, SizeAboveMaxBodySizeIsTooBig) {
  // The limit is inclusive. With 1000 allowed, "1K" is 1024 and is refused, while "1k" is exactly
  // 1000 and passes.
  EXPECT_EQ(refusal(plan("/1K", 1000)), (ErrorReply{413, "too big"}));
  EXPECT_EQ(refusal(plan("/1001", 1000)), (ErrorReply{413, "too big"}));
  EXPECT_TRUE(plan("/1k", 1000).ok());
  EXPECT_TRUE(plan("/1000", 1000).ok());
  // Zero is raised to one byte before the check.
  EXPECT_EQ(refusal(plan("/0", 0)), (ErrorReply{413, "too big"}));
  // Sizes beyond 64 bits are refused by the parser, those beyond int64 by the limit.
  auto huge = plan("/99999999999999999999999");
  // The expected text comes from the parser itself, so this test fixes that the message is passed
  // on with status 400, not how it is worded.
  auto parsed = humanize::ParseByteUnits("99999999999999999999999");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(refusal(huge), (ErrorReply{400, parsed.error().Message()}));
  // 8 * 2^60 fits an unsigned 64-bit number but is one more than the largest int64. The comparison
  // with the limit has to happen before the value is narrowed, or it would turn negative and pass.
  EXPECT_EQ(refusal(plan("/8E")), (ErrorReply{413, "too big"}));  // 2^63
}

TEST_F(PlanDownloadTest, QueryParameterRefusals) {
  auto badChunk = humanize::ParseByteUnits("abc");
  ASSERT_FALSE(badChunk.ok());
  // The cases run with a limit of 1000, which "/1k" just meets, so the refusal comes from the
  // query; "/1K" exceeds it and shows which check wins. A chunk size of 0.5 parses but truncates
  // to 0, and gets the message for zero rather than the one for values from 1 to 999. "5M" is
  // 5242880, above the maximum of 4194304. The malformed escape "%%%" survives decoding, so the
  // message can repeat it.
  struct Case {
    std::string target;
    ErrorReply want;
  } cases[] = {
      {"/1k?chunk_size=0", {400, "chunk size is zero"}},
      {"/1k?chunk_size=0.5", {400, "chunk size is zero"}},
      {"/1k?chunk_size=1", {400, "chunk size too small (min allowed is 1000)"}},
      {"/1k?chunk_size=999", {400, "chunk size too small (min allowed is 1000)"}},
      {"/1k?chunk_size=5M", {400, "chunk size too big (max allowed is 4194304)"}},
      {"/1k?chunk_size=4194305", {400, "chunk size too big (max allowed is 4194304)"}},
      {"/1k?chunk_size=abc", {400, badChunk.error().Message()}},
      {"/1k.html?ct=%%%", {400, "unknown content type: %%%"}},
      {"/1k?ct=text", {400, "unknown content type: text"}},
      {"/1k?ct=text/", {400, "unknown content type: text/"}},
      {"/1k?ct=text/plain;charset", {400, "unknown content type: text/plain;charset"}},
      // The size is checked first, then chunk_size, then the content type.
      {"/1K?chunk_size=0&ct=%%%", {413, "too big"}},
      {"/1k?ct=%%%&chunk_size=0", {400, "chunk size is zero"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(plan(c.target, 1000)), c.want) << c.target;
  }
}

TEST_F(PlanDownloadTest, AcceptedParameters) {
  // Both ends of the chunk range are accepted: "1k" is the minimum of 1000 and "4M" the maximum of
  // 4194304. An empty chunk_size or ct counts as absent. The content type comes from ct if given,
  // then from the extension regardless of case, then from the generic default. In the repeated
  // chunk_size row the second value, 0, would be refused if it were the one that counted.
  struct Case {
    std::string target;
    int64_t chunk;
    std::string contentType;
    bool oldMethod;
  } cases[] = {
      {"/1k", kDefaultChunkSize, "application/octet-stream", false},
      {"/1k?chunk_size=", kDefaultChunkSize, "application/octet-stream", false},
      {"/1k?chunk_size=4M", 4194304, "application/octet-stream", false},
      {"/1k?chunk_size=4m", 4000000, "application/octet-stream", false},
      {"/1k?chunk_size=3000&method=old", 3000, "application/octet-stream", true},
      {"/1k?chunk_size=1k", 1000, "application/octet-stream", false},
      {"/1k?method=new", kDefaultChunkSize, "application/octet-stream", false},
      {"/10k.html", kDefaultChunkSize, "text/html; charset=utf-8", false},
      {"/10k.HTML", kDefaultChunkSize, "text/html; charset=utf-8", false},
      {"/10k.unknownext", kDefaultChunkSize, "application/octet-stream", false},
      {"/10k.html?ct=text/plain", kDefaultChunkSize, "text/plain", false},
      {"/10k.html?ct=", kDefaultChunkSize, "text/html; charset=utf-8", false},
      // ct is sent exactly as given, spaces and case included.
      {"/1k?ct=Text/Plain;+charset=UTF-8", kDefaultChunkSize, "Text/Plain; charset=UTF-8", false},
      {"/1k?ct=text%2Fplain%3B%20charset%3D%22utf-8%22", kDefaultChunkSize,
       "text/plain; charset=\"utf-8\"", false},
      // The first value of a repeated parameter counts.
      {"/1k?chunk_size=1k&chunk_size=0", 1000, "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    auto p = plan(c.target);
    ASSERT_TRUE(p.ok()) << c.target << ": " << p.error().Message();
    EXPECT_EQ(p->chunkSize, c.chunk) << c.target;
    EXPECT_EQ(p->contentType, c.contentType) << c.target;
    EXPECT_EQ(p->oldMethod, c.oldMethod) << c.target;
  }
}

TEST_F(PlanDownloadTest, LogsTheSizeBeforeRefusingIt) {
  // 1K is 1024 bytes, above the limit of 1000, so the plan is refused. The size line must be in
  // the log all the same, while the chunk size line must not, because that parameter has not been
  // reached.
  EXPECT_FALSE(plan("/1K.bin?chunk_size=1k", 1000).ok());
  EXPECT_NE(logs().find("\"message\":\"streaming 1K bytes (= 1024 bytes) with extention: .bin\""),
            std::string::npos)
      << logs();
  EXPECT_EQ(logs().find("chunk_size set to"), std::string::npos) << logs();

  // Empties the buffer so that the searches below cannot match lines from the first plan.
  out_.clear();
  EXPECT_TRUE(plan("/0?chunk_size=4M").ok());
  // The log shows the size as requested, 0, not the one byte that will be sent. The closing quote
  // right after the space proves that the extension is empty.
  EXPECT_NE(logs().find("streaming 0 bytes (= 0 bytes) with extention: \""), std::string::npos)
      << logs();
  EXPECT_NE(logs().find("\"message\":\"chunk_size set to 4194304\""), std::string::npos) << logs();
}

TEST(ParseRemoteAddress, ClientAddressAndPort) {
  auto v4 = ParseRemoteAddress("127.0.0.1:53120");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->String(), "127.0.0.1:53120");
  // The zone is part of the address and must survive parsing, because the address text is what
  // DownloadGUID hashes.
  auto v6 = ParseRemoteAddress("[fe80::1%eth0]:80");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->addr.String(), "fe80::1%eth0");

  auto bad = ParseRemoteAddress("pipe");
  ErrorReply r = refusal(bad);
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message is the address parser's own text, which is left open apart from the closing
  // parenthesis.
  EXPECT_EQ(r.message.rfind("cant parse your ip:port (invalid ip:port", 0), 0u) << r.message;
  EXPECT_EQ(r.message.back(), ')');
  EXPECT_TRUE(base::AsError<HTTPError>(bad.error())->Unwrap()) << "the parse error stays the cause";
}

// ---------------------------------------------------------------------------
// rate

TEST(ParseRateValue, DurationOfAtLeastTenMilliseconds) {
  // An empty value means that no rate was asked for and gives a tick of zero, unlike an explicit
  // "0", which is refused below. The lower bound is inclusive: 10000us is exactly 10ms.
  struct Case {
    std::string value;
    base::Duration tick;
  } ok[] = {{"", 0ns}, {"10ms", 10ms}, {"100ms", 100ms}, {"1m30s", 90s}, {"10000us", 10ms}};
  for (const auto& c : ok) {
    auto d = ParseRateValue(c.value);
    ASSERT_TRUE(d.ok()) << c.value << ": " << d.error().Message();
    EXPECT_EQ(*d, c.tick) << c.value;
  }

  // There are two kinds of refusal. Values that parse but fall below 10ms, negative ones included,
  // carry no cause; values the duration parser rejects carry its error. "0" parses without a unit,
  // whereas "10" does not, so they end up in different kinds.
  struct Bad {
    std::string value;
    std::string message;
    bool hasCause;
  } bad[] = {
      {"500us", "too small value '500us' for rate", false},
      // Every millisecond, a sample would cost more than the transfer.
      {"1ms", "too small value '1ms' for rate", false},
      {"9999us", "too small value '9999us' for rate", false},
      {"999999ns", "too small value '999999ns' for rate", false},
      {"0", "too small value '0' for rate", false},
      {"-1s", "too small value '-1s' for rate", false},
      {"abc", "bad value 'abc' for rate", true},
      {"10", "bad value '10' for rate", true},
  };
  for (const auto& c : bad) {
    auto d = ParseRateValue(c.value);
    EXPECT_EQ(refusal(d), (ErrorReply{400, c.message})) << c.value;
    // The comparison above does not stop the test, so a value accepted by mistake would get this
    // far; the second condition keeps error() from being called on it.
    if (c.hasCause && !d.ok()) {
      // The duration parser's error is what the log line reports.
      EXPECT_EQ(d.error().Unwrap().Message(), base::ParseDuration(c.value).error().Message());
    }
  }
}

TEST(DownloadRateRefusal, AddsTheBadRateLine) {
  // The status of the original error is kept and the extra line follows its message. Body ends the
  // text with a line break, so the reply has two complete lines.
  ErrorReply r = DownloadRateRefusal(ParseRateValue("500us").error());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Body(), "too small value '500us' for rate\nbad rate parameter\n");
}

// ---------------------------------------------------------------------------
// Query parameters

TEST(QueryParams, DecodesAndKeepsMalformedEscapes) {
  // Keys are decoded as well as values, so "%6b" is found as "k". Escapes that cannot be decoded
  // stay as they are instead of failing the request. The empty piece between the two ampersands is
  // dropped while the bare "c" is kept, and with both values of "a" that makes 7 entries.
  auto q = QueryParams::FromTarget("/1k?a=1&b=x+y%21&&c&a=2&d=%zz&e=50%&%6b=v");
  EXPECT_EQ(q.First("a"), "1");
  EXPECT_EQ(q.First("b"), "x y!");
  EXPECT_EQ(q.First("c"), "");
  EXPECT_EQ(q.First("d"), "%zz");
  EXPECT_EQ(q.First("e"), "50%");
  EXPECT_EQ(q.First("k"), "v");
  EXPECT_EQ(q.First("missing"), "");
  EXPECT_EQ(q.All().size(), 7u);

  EXPECT_TRUE(QueryParams::FromTarget("/1k").All().empty());
  EXPECT_TRUE(QueryParams::FromTarget("/1k?").All().empty());
  // Only the first equals sign separates key and value; later ones belong to the value.
  EXPECT_EQ(QueryParams::FromQuery("x=a=b").First("x"), "a=b");
}

// ---------------------------------------------------------------------------
// Content types

TEST(IsMediaType, TypeSlashSubtypeWithParameters) {
  // Blanks around the whole text and around semicolons are allowed, as is one trailing semicolon.
  // A quoted value may be empty or contain blanks and escaped quotes.
  for (std::string ok : {"text/plain", "text/plain; charset=utf-8", " application/json ",
                         "text/plain;charset=\"utf-8\"", "text/plain;", "text/plain ; a=1 ;b=2",
                         "a/b; q=\"x\\\"y\"", "multipart/form-data; boundary=\"a b\"",
                         "application/vnd.api+json", "a/b; x=\"\""}) {
    EXPECT_TRUE(IsMediaType(ok)) << ok;
  }
  // The near misses mark the limits of the accepted forms: a double semicolon, an empty value
  // without quotes, a line break inside quotes, and a blank in an unquoted value. Parameter names
  // are compared without case, so "a=1; A=2" is a duplicate.
  for (std::string bad : {"", "%%%", "text", "text/", "/plain", "text/plain/x", "text /plain",
                          "te xt/plain", "text/plain; charset", "text/plain; charset=",
                          "text/plain; =utf-8", "text/plain;; a=1", "text/plain; a=1; A=2",
                          "text/plain; a=\"unterminated", "text/plain a=1", "a/b; x=\"l\nf\"",
                          "a/b; x=y z"}) {
    EXPECT_FALSE(IsMediaType(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Transfer GUID

bool isBase32Hex(std::string_view s) {
  // The alphabet has 32 symbols, ten digits and the letters a to v, in ascending character order.
  // That order is what lets encoded identifiers sort like their bytes.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'); });
}

TEST(XID, EncodesBigEndianBase32Hex) {
  EXPECT_EQ(EncodeXID({0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4, 0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9}),
            "9m4e2mr0ui3e8a215n4g");
  EXPECT_EQ(EncodeXID(XID{}), "00000000000000000000");
  XID ones;
  // Twelve bytes are 96 bits, while 20 characters of 5 bits hold 100, so four zero bits are
  // appended. With all bits set, 19 characters are "v" and the last one holds 10000 in binary,
  // which is 16 and encodes as "g".
  ones.fill(0xff);
  EXPECT_EQ(EncodeXID(ones), "vvvvvvvvvvvvvvvvvvvg");
}

TEST(XID, LayoutAndTimeOrder) {
  // The layout is 4 bytes of time, 3 of machine, 2 of process and 3 of counter, each with the high
  // byte first. The counter keeps its low 24 bits, so 0x12abcdef is stored as ab cd ef.
  XID id = MakeXID(0x01020304, {0xaa, 0xbb, 0xcc}, 0x1234, 0x12abcdef);
  EXPECT_EQ(id, (XID{0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0x12, 0x34, 0xab, 0xcd, 0xef}));

  // Text order follows creation time first, then the counter.
  std::array<uint8_t, 3> m{0xff, 0xff, 0xff};
  std::string earlier = EncodeXID(MakeXID(1700000000, m, 0xffff, 0xffffff));
  // Every field after the time is at its smallest here and at its largest in the earlier
  // identifier, so the order can come only from the one second between them.
  std::string later = EncodeXID(MakeXID(1700000001, {0, 0, 0}, 0, 0));
  EXPECT_LT(earlier, later);
  EXPECT_LT(EncodeXID(MakeXID(5, m, 7, 9)), EncodeXID(MakeXID(5, m, 7, 10)));
}

TEST(XID, NewIdentifiersAreUniqueAndCarryTheTime) {
  // The clock is read before the first identifier and again after the last, so the test allows for
  // a second passing while it runs.
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  XID first = NewXID();
  std::set<std::string> seen{EncodeXID(first)};
  for (int i = 0; i < 1000; ++i) seen.insert(EncodeXID(NewXID()));
  uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  // One first identifier plus 1000 from the loop; a repeated one would leave the set smaller.
  EXPECT_EQ(seen.size(), 1001u);

  // The bytes are widened to uint32_t before shifting. As plain uint8_t they would be promoted to
  // int, where a first byte of 0x80 or more would be shifted into the sign bit.
  uint32_t seconds = uint32_t{first[0]} << 24 | uint32_t{first[1]} << 16 | uint32_t{first[2]} << 8 | first[3];
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  XID second = NewXID();
  // Same machine and process; the counter moves on.
  EXPECT_TRUE(std::equal(first.begin() + 4, first.begin() + 9, second.begin() + 4));
  // Compares the three counter bytes alone, so a difference in the time cannot hide a counter that
  // stands still.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 9, first.end()),
            std::vector<uint8_t>(second.begin() + 9, second.end()));
}

TEST(MD5Hex, KnownDigests) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("127.0.0.1"), "f528764d624db129b32c21fbca0cb8d6");
}

TEST(DownloadGUID, IdentifierThenMD5OfTheClientAddress) {
  struct Case {
    std::string remote, md5;
  } cases[] = {
      {"127.0.0.1:53120", "f528764d624db129b32c21fbca0cb8d6"},
      {"[::1]:80", "837ec5754f503cfaaee0929fd48974e7"},
      {"[fe80::1%eth0]:443", "7745581df57f5716fb42c21d9dca99e5"},
      // The port does not matter.
      {"127.0.0.1:1", "f528764d624db129b32c21fbca0cb8d6"},
  };
  for (const auto& c : cases) {
    auto remote = ParseRemoteAddress(c.remote);
    ASSERT_TRUE(remote.ok()) << c.remote;
    std::string a = DownloadGUID(remote->addr), b = DownloadGUID(remote->addr);
    // 20 characters of identifier, a dash and 32 hexadecimal digits make 53. Stopping here on a
    // mismatch keeps the index and substr calls below within the string.
    ASSERT_EQ(a.size(), 53u) << a;
    EXPECT_TRUE(isBase32Hex(a.substr(0, 20))) << a;
    EXPECT_EQ(a[20], '-') << a;
    EXPECT_EQ(a.substr(21), c.md5) << c.remote;
    EXPECT_EQ(b.substr(21), c.md5);
    // Two transfers of the same client share the digest, so the identifier in front is what tells
    // them apart.
    EXPECT_NE(a.substr(0, 20), b.substr(0, 20));
  }
}

// ---------------------------------------------------------------------------
// Landing page

TEST(CanonicalHeaderKey, GoForm) {
  // A letter is raised at the start and after a dash, and lowered elsewhere; the underscore does
  // not start a new word. A name with a character not allowed in header names, such as a blank or
  // a colon, is returned untouched rather than partly changed.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type", "Content-Type"}, {"ACCEPT-ENCODING", "Accept-Encoding"},
      {"x-tarvik-guid", "X-Tarvik-Guid"}, {"user-agent", "User-Agent"},
      {"dnt", "Dnt"},                     {"x--a", "X--A"},
      {"1st-header", "1st-Header"},       {"a_b-c", "A_b-C"},
      {"bad header", "bad header"},       {"bad:name", "bad:name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(LandingPageJSON, FixedRequest) {
  RequestFacts r;
  r.Method = "GET";
  r.Proto = "HTTP/1.1";
  r.Remote = "127.0.0.1:53120";
  r.Cipher = "TLS_AES_128_GCM_SHA256";
  // The two spellings of x-custom must merge under one canonical key with their values in order of
  // arrival. The names are deliberately unsorted, since the output lists the keys alphabetically.
  r.Headers = {{"user-agent", "curl/7.88.1"},
               {"Accept", "*/*"},
               {"x-custom", "a<b>&c"},
               {"X-CUSTOM", "two"},
               {"Host", "localhost:8080"}};
  EXPECT_EQ(LandingPageJSON(r),
            "{\"Server\":\"tarvik v0.0.16\",\"Method\":\"GET\",\"Proto\":\"HTTP/1.1\","
            "\"Remote\":\"127.0.0.1:53120\",\"Cipher\":\"TLS_AES_128_GCM_SHA256\","
            "\"Headers\":{\"Accept\":[\"*/*\"],\"Host\":[\"localhost:8080\"],"
            "\"User-Agent\":[\"curl/7.88.1\"],"
            "\"X-Custom\":[\"a\\u003cb\\u003e\\u0026c\",\"two\"]}}\n");

  // Cipher and Headers are left unset: they must appear as an empty string and an empty object,
  // not be omitted or written as null.
  RequestFacts bare;
  bare.Method = "GET";
  bare.Proto = "HTTP/2.0";
  bare.Remote = "[::1]:1";
  EXPECT_EQ(LandingPageJSON(bare),
            "{\"Server\":\"tarvik v0.0.16\",\"Method\":\"GET\",\"Proto\":\"HTTP/2.0\","
            "\"Remote\":\"[::1]:1\",\"Cipher\":\"\",\"Headers\":{}}\n");
}

// ---------------------------------------------------------------------------
// Error replies

TEST(ErrorReply, StatusTextsAndBodies) {
  // An unknown code such as 599 yields an empty text rather than an error.
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {599, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::StatusText(c.status), c.text) << c.status;

  EXPECT_EQ(StatusReply(429).Body(), "Too Many Requests\n");
  EXPECT_EQ(StatusReply(429).status, 429);
  // This reply has its own wording with a small "i", which differs from the standard text for 501
  // in the table above, so it cannot be replaced by StatusReply(501).
  EXPECT_EQ(NotImplementedReply(), (ErrorReply{501, "Not implemented"}));
  EXPECT_EQ(NotImplementedReply().Body(), "Not implemented\n");
  EXPECT_EQ(kErrorContentType, "text/plain; charset=utf-8");
}

TEST(ErrorReply, StatusComesFromTheHTTPErrorAlongTheChain) {
  // ReplyFor searches the chain of causes for an HTTP error and takes both status and message from
  // it, so the "context: " prefix added by wrapping does not reach the client. Without such an
  // error the status is 500 and the message is the error's own.
  EXPECT_EQ(ReplyFor(HTTPErrorf(413, "too big")), (ErrorReply{413, "too big"}));
  // A wrapped refusal keeps its status and its own message.
  base::Error wrapped = base::Wrapf(HTTPErrorf(404, "gone"), "context: %w");
  EXPECT_EQ(ReplyFor(wrapped), (ErrorReply{404, "gone"}));
  // Anything else is an internal error.
  EXPECT_EQ(ReplyFor(base::NewError("boom")), (ErrorReply{500, "boom"}));
}

}  // namespace
}  // namespace tarvik

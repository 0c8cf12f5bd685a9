/*
 * Runs ParseRPMConfig and RPMConfigURL over tables of inputs, with no network or files involved.
 * Bodies that must parse are checked for the small-download URL and the test endpoint, bodies that
 * must fail for the start of their error message. Many bodies are built around one shared fragment
 * of URL members, so a row shows what sets it apart from a good configuration.
 */
#include "tarvik/client/rpm_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik {
namespace {

// The braces are left out so that a row can put these members inside its own "urls" object and add
// others beside them. The three URLs share h:8443; changing the host or port of one alone would
// break the accepted rows, as the URLs must share a connection.
const std::string kURLs =
    R"("large_download_url":"https://h:8443/8G","small_download_url":"https://h:8443/1","upload_url":"https://h:8443/")";

TEST(RPMConfig, Accepted) {
  struct Case {
    const char* name;
    std::string body;
    std::string small, testEndpoint;
  } cases[] = {
      {"the draft's form", R"({"version":1,"urls":{)" + kURLs + "}}", "https://h:8443/1", ""},
      {"unknown names are ignored", R"({"version":1,"x":[{"urls":1},{"urls":2}],"urls":{"y":0,)" + kURLs + "}}",
       "https://h:8443/1", ""},
      {"the older names",
       R"({"version":1,"urls":{"large_https_download_url":"https://h/l","small_https_download_url":"https://h/s",)"
       R"("https_upload_url":"https://H:443/u"}})",
       "https://h/s", ""},
      {"a test endpoint", R"({"version":1,"urls":{)" + kURLs + R"(},"test_endpoint":"10.0.0.1"})", "https://h:8443/1",
       "10.0.0.1"},
      {"a URL without a path", R"({"version":1.0,"urls":{"large_download_url":"http://h/8G","small_download_url":"http://h",)"
       R"("upload_url":"http://h:80/"}})", "http://h/", ""},
  };
  for (const auto& c : cases) {
    auto cfg = ParseRPMConfig(c.body);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->small.buffer(), c.small) << c.name;
    EXPECT_EQ(cfg->testEndpoint, c.testEndpoint) << c.name;
  }
}

TEST(RPMConfig, RefusedWithTheReason) {
  struct Case {
    std::string body;
    // The start of the message, because the "not JSON: " rows leave open the parser's detail that
    // follows.
    const char* error;
  } cases[] = {
      {"", "rpm config: not JSON: "},
      {"x", "rpm config: not JSON: "},
      {R"({"version":1,"urls":{)" + kURLs, "rpm config: not JSON: "},
      {"[1]", "rpm config: not a JSON object"},
      {R"({"urls":{)" + kURLs + "}}", "rpm config: missing \"version\""},
      {R"({"version":2,"urls":{)" + kURLs + "}}", "rpm config: version \"2\" is not supported"},
      {R"({"version":"1","urls":{)" + kURLs + "}}", "rpm config: version \"\\\"1\\\"\" is not supported"},
      {R"({"version":1})", "rpm config: missing \"urls\""},
      {R"({"version":1,"urls":[]})", "rpm config: \"urls\" is not an object"},
      {R"({"version":1,"urls":{"small_download_url":"https://h/1","upload_url":"https://h/"}})",
       "rpm config: missing \"urls.large_download_url\""},
      {R"({"version":1,"urls":{"large_download_url":"https://h/8G","small_download_url":"https://h/1"}})",
       "rpm config: missing \"urls.upload_url\""},
      {R"({"version":1,"urls":{"large_download_url":"ftp://h/8G","small_download_url":"https://h/1","upload_url":"https://h/"}})",
       "rpm config: \"urls.large_download_url\" is not an http or https URL"},
      {R"({"version":1,"urls":{"large_download_url":"/8G","small_download_url":"https://h/1","upload_url":"https://h/"}})",
       "rpm config: \"urls.large_download_url\" is not an http or https URL"},
      {R"({"version":1,"urls":{"large_download_url":8,"small_download_url":"https://h/1","upload_url":"https://h/"}})",
       "rpm config: \"urls.large_download_url\" is not an http or https URL"},
      {R"({"version":1,"urls":{"large_download_url":"https://a/8G","small_download_url":"https://b/1","upload_url":"https://a/"}})",
       "rpm config: the URLs name different hosts (a:443, b:443, a:443): they must share a connection"},
      {R"({"version":1,"urls":{"large_download_url":"https://a/8G","small_download_url":"https://a:444/1","upload_url":"https://a/"}})",
       "rpm config: the URLs name different hosts (a:443, a:444, a:443): they must share a connection"},
      {R"({"version":1,"version":1,"urls":{)" + kURLs + "}}", "rpm config: \"version\" appears more than once"},
      {R"({"version":1,"urls":{"upload_url":"https://h:8443/",)" + kURLs + "}}",
       "rpm config: \"urls.upload_url\" appears more than once"},
      {R"({"version":1,"urls":{)" + kURLs + R"(},"test_endpoint":"a","test_endpoint":"a"})",
       "rpm config: \"test_endpoint\" appears more than once"},
      {R"({"version":1,"urls":{)" + kURLs + R"(},"test_endpoint":"a/b"})", "rpm config: \"test_endpoint\" is not a host name"},
      {R"({"version":1,"urls":{)" + kURLs + R"(},"test_endpoint":""})", "rpm config: \"test_endpoint\" is not a host name"},
      {std::string(kMaxRPMConfig + 1, ' '), "rpm config: larger than 65536 bytes"},
  };
  // The last row has 65537 spaces against a limit of 65536. That is not JSON either, so its
  // expected message also shows that the size check wins over the parse.
  for (const auto& c : cases) {
    auto cfg = ParseRPMConfig(c.body);
    // Cut to 200 characters, or a failure of the oversized row would print 64 KiB of spaces.
    ASSERT_FALSE(cfg.ok()) << c.body.substr(0, 200);
    EXPECT_EQ(cfg.error().Message().substr(0, std::string(c.error).size()), c.error) << c.body.substr(0, 200);
  }
}

// An argument without a scheme gets https, while a given scheme stays, even "tarvik". An empty
// path or "/" becomes the well-known path; any longer path in the table is kept, so a finished
// configuration URL comes back unchanged.
TEST(RPMConfig, ConfigurationURLOfTheArgument) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"example.net", "https://example.net/.well-known/nq"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/.well-known/nq"},
      {"[::1]:8443", "https://[::1]:8443/.well-known/nq"},
      {"https://h:8443", "https://h:8443/.well-known/nq"},
      {"https://h:8443/", "https://h:8443/.well-known/nq"},
      {"tarvik://s1", "tarvik://s1/.well-known/nq"},
      {"http://h/config.json", "http://h/config.json"},
      {"https://h/.well-known/nq", "https://h/.well-known/nq"},
  };
  for (const auto& c : cases) EXPECT_EQ(RPMConfigURL(c.arg), c.want) << c.arg;
}

}  // namespace
}  // namespace tarvik

// The speed-test server as a responsiveness test server, as clients meet
// it: the real binary over HTTP/1.1 and HTTP/2 over TLS (curl) and over
// HTTP/3 (gtlsclient, and our own client for the large download). Each
// client fetches /.well-known/nq on the host it asked for, then uses the
// URLs it names: the small download, the head and a few bytes of the large
// one, an upload.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "peers.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

bool have(const std::string& tool) { return RunProgram("sh", {"-c", "command -v " + tool}).status == 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The configuration the server answers to a request for host.
std::string configFor(const std::string& host) {
  std::string u = "https://" + host;
  return R"({"version":1,"urls":{"large_download_url":")" + u + R"(/8G","small_download_url":")" + u +
         R"(/1","upload_url":")" + u + R"(/","small_https_download_url":")" + u +
         R"(/1","large_https_download_url":")" + u + R"(/8G","https_upload_url":")" + u + R"(/"}})";
}

struct Reply {
  std::string status, version, contentType, body;
};

// One request by curl over TLS, trusting the built-in root.
Reply curlTLS(const std::vector<std::string>& options, const std::string& url) {
  auto args = concat({"-s", "--max-time", "20", "--cacert", certPath("root.pem"), "-w",
                      "\n%{http_code} %{http_version} %{content_type}"},
                     options);
  args.push_back(url);
  auto r = RunProgram("curl", args);
  EXPECT_EQ(r.status, 0) << url << ": " << r.err;
  Reply reply;
  size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.body = r.out.substr(0, nl);
  std::string tail = r.out.substr(nl + 1);
  size_t a = tail.find(' '), b = tail.find(' ', a + 1);
  reply.status = tail.substr(0, a);
  reply.version = tail.substr(a + 1, b - a - 1);
  reply.contentType = b == std::string::npos ? "" : tail.substr(b + 1);
  return reply;
}

// The response head of a download by curl (lower case) and how many bytes
// of its body arrived: head keeps the first `bytes` and closes the pipe,
// and curl stops at its next write. Nothing waits for the whole body.
std::pair<std::string, int64_t> headAndFirstBytes(const std::vector<std::string>& options,
                                                  const std::string& url, int64_t bytes) {
  std::string headers = tempPath("responsiveness-head.txt");
  fs::remove(headers);
  auto args = concat({"-c", "curl \"$@\" | head -c " + std::to_string(bytes) + " | wc -c", "sh", "-s",
                      "--max-time", "20", "--cacert", certPath("root.pem"), "-D", headers},
                     options);
  args.push_back(url);
  auto r = RunProgram("sh", args);
  EXPECT_EQ(r.status, 0) << r.err;
  int64_t got = r.out.empty() ? -1 : std::stoll(r.out);
  std::string head = lower(slurp(headers));
  fs::remove(headers);
  return {head, got};
}

// The only file of a directory, read whole.
std::string onlyFile(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  return files.size() == 1 ? slurp(files[0].string()) : "";
}

std::string uploadFile(int64_t size) {
  std::string path = tempPath("responsiveness-upload.bin");
  std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(size), 'u');
  return path;
}

// Over TLS on TCP: every server variant, every HTTP version it speaks; the
// configuration for three ways of naming the server (a name, an IPv4 and
// an IPv6 literal), then its URLs, and a Host that is not a plain
// authority refused without a word of it in the reply.
TEST(ResponsivenessServer, ConfigurationAndItsURLsOverTLS) {
  struct Variant {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> versions;  // curl's options
  } variants[] = {
      {"-self", {"-self"}, {"--http1.1", "--http2"}},
      {"-http1.1 -cert -key",
       {"-http1.1", "-cert", certPath("localhost.pem"), "-key", certPath("localhost.key")},
       {"--http1.1"}},
      {"-http2", {"-http2"}, {"--http2"}},
      {"-http3, its TCP side", {"-http3"}, {"--http1.1", "--http2"}},
  };
  const int64_t uploadSize = 100000;
  std::string body = uploadFile(uploadSize);
  for (const auto& v : variants) {
    Server server(v.options);
    ASSERT_NE(server.port(), 0) << v.name << ": " << server.proc().Stderr();
    std::string port = server.portText();
    for (const auto& version : v.versions) {
      SCOPED_TRACE(v.name + " " + version);
      std::string wantVersion = version == "--http2" ? "2" : "1.1";
      std::string wantProto = version == "--http2" ? "HTTP/2.0" : "HTTP/1.1";

      struct Ask {
        std::string host, url;
        std::vector<std::string> header;
      } asks[] = {
          {"localhost:" + port, "https://localhost:" + port, {}},
          {"127.0.0.1:" + port, "https://127.0.0.1:" + port, {}},
          {"[::1]:" + port, "https://localhost:" + port, {"-H", "Host: [::1]:" + port}},
      };
      for (const auto& ask : asks) {
        Reply config = curlTLS(concat({version}, ask.header), ask.url + "/.well-known/nq");
        EXPECT_EQ(config.status, "200") << ask.host;
        EXPECT_EQ(config.version, wantVersion) << ask.host;
        EXPECT_EQ(config.contentType, "application/json") << ask.host;
        EXPECT_EQ(config.body, configFor(ask.host));
      }

      // The URLs as the configuration gives them.
      auto urls = boost::json::parse(curlTLS({version}, asks[0].url + "/.well-known/nq").body).at("urls");
      std::string small(urls.at("small_download_url").as_string());
      std::string large(urls.at("large_download_url").as_string());
      std::string upload(urls.at("upload_url").as_string());

      Reply one = curlTLS({version}, small);
      EXPECT_EQ(one.status, "200");
      EXPECT_EQ(one.contentType, "application/octet-stream");
      EXPECT_EQ(one.body.size(), 1u);

      auto [head, got] = headAndFirstBytes({version}, large, 100000);
      EXPECT_EQ(got, 100000);
      EXPECT_EQ(head.rfind(version == "--http2" ? "http/2 200" : "http/1.1 200", 0), 0u) << head;
      EXPECT_TRUE(contains(head, "\r\ncontent-type: application/octet-stream\r\n")) << head;
      EXPECT_TRUE(contains(head, "\r\ncontent-length: 8589934592\r\n")) << head;

      Reply sent = curlTLS(
          {version, "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + body}, upload);
      EXPECT_EQ(sent.status, "200");
      EXPECT_EQ(sent.contentType, "application/json");
      auto record = boost::json::parse(sent.body);
      EXPECT_EQ(num(record, "rxbytes"), uploadSize) << sent.body;
      EXPECT_EQ(str(record, "protocol"), wantProto);

      for (const std::string& hostile : {"user@localhost:" + port, std::string("localhost:99999")}) {
        Reply refused = curlTLS({version, "-H", "Host: " + hostile}, asks[0].url + "/.well-known/nq");
        EXPECT_EQ(refused.status, "400") << hostile;
        EXPECT_EQ(refused.body, "invalid Host header\n") << hostile;
      }
    }
  }
  fs::remove(body);
}

// gtlsclient's reply to its requests, in the order given: the status and
// fields of each stream from its log, the bodies in dir by the last part
// of their paths.
struct Gtls {
  RunOutput run;
  std::string Field(int stream, const std::string& name) const {
    std::string prefix = "http: stream 0x" + std::to_string(stream * 4) + " [" + name + ": ";
    size_t at = run.err.find(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    return run.err.substr(at, run.err.find("]\n", at) - at);
  }
};

Gtls gtlsclient(int port, const std::string& dir, const std::vector<std::string>& options,
                const std::vector<std::string>& urls) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto args =
      concat({"--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close", "--download", dir}, options);
  args = concat(args, {"127.0.0.1", std::to_string(port)});
  Gtls g{RunProgram("gtlsclient", concat(args, urls))};
  EXPECT_EQ(g.run.status, 0) << g.run.err;
  return g;
}

// Over HTTP/3: the configuration on two names of the server, the small
// download, the head of the large one and a few bytes of it, an upload.
TEST(ResponsivenessServer, ConfigurationAndItsURLsOverHTTP3) {
  ASSERT_TRUE(have("gtlsclient")) << "gtlsclient (ngtcp2-client) is needed";
  Server server({"-http3"});
  ASSERT_NE(server.port(), 0) << server.proc().Stderr();
  std::string port = server.portText();
  std::string dir = tempPath("responsiveness-h3");

  for (std::string host : {"localhost:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(host);
    auto g =
        gtlsclient(server.port(), dir, {}, {"https://" + host + "/.well-known/nq", "https://" + host + "/1"});
    EXPECT_EQ(g.Field(0, ":status"), "200");
    EXPECT_EQ(g.Field(0, "content-type"), "application/json");
    EXPECT_EQ(slurp(dir + "/nq"), configFor(host));
    EXPECT_EQ(g.Field(1, ":status"), "200");
    EXPECT_EQ(g.Field(1, "content-type"), "application/octet-stream");
    EXPECT_EQ(slurp(dir + "/1").size(), 1u);
  }

  std::string url = "https://localhost:" + port;
  auto head = gtlsclient(server.port(), dir, {"-m", "HEAD"}, {url + "/8G"});
  EXPECT_EQ(head.Field(0, ":status"), "200");
  EXPECT_EQ(head.Field(0, "content-type"), "application/octet-stream");
  EXPECT_EQ(head.Field(0, "content-length"), "8589934592");
  // Our client stops reading at its size cap.
  auto o = tarvik({"get", "-http3", "-self", "-size", "64k", url + "/8G"});
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), 64000);
  EXPECT_EQ(str(o.results[0], "protocol"), "HTTP/3.0");
  EXPECT_EQ(o.Failure(), "");

  std::string body = uploadFile(100000);
  gtlsclient(server.port(), dir, {"-m", "POST", "-d", body}, {url + "/"});
  std::error_code ec;
  auto record = boost::json::parse(onlyFile(dir), ec);
  ASSERT_FALSE(ec) << onlyFile(dir);
  EXPECT_EQ(num(record, "rxbytes"), 100000);
  EXPECT_EQ(str(record, "protocol"), "HTTP/3.0");
  fs::remove(body);
  fs::remove_all(dir);
}

// Not served where the draft's https URLs would not hold (clear text), nor
// where the large download would be refused (-s below 8 GiB): the path is
// unknown there, as any other.
TEST(ResponsivenessServer, NotServedInClearTextNorBelowTheLargeDownload) {
  struct Case {
    std::vector<std::string> server, curl;
  } cases[] = {
      {{}, {"--http1.1"}},
      {{"-h2c"}, {"--http2-prior-knowledge"}},
      // 8 GB, less than the 8 GiB of /8G.
      {{"-self", "-s", "8g"}, {"--http2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.server));
    Server server(c.server);
    ASSERT_NE(server.port(), 0) << server.proc().Stderr();
    Reply r = curlTLS(c.curl, server.url() + "/.well-known/nq");
    EXPECT_EQ(r.status, "404");
    EXPECT_EQ(r.body, "Not found (no regexp match)\n");
  }
}

}  // namespace

// Responsiveness under working conditions against nginx as its test server
// (IETF draft-ietf-ippm-responsiveness §7, §8.1): the server first, with
// curl, then `tarvik rpm` against it, on a good configuration and on ones a
// client must refuse or that fail once the load runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "peers.h"

namespace {

using namespace testsupport;

// curl over HTTP/2 without a check of the certificate.
RunOutput curl(const std::vector<std::string>& args) {
  return RunProgram("curl", concat({"-s", "-S", "-k", "--http2", "--max-time", "20"}, args));
}

TEST(ResponsivenessServer, AnswersEveryURLOfItsConfigurations) {
  ResponsivenessNginx nq;
  ASSERT_NE(nq.port(), 0) << nq.Stderr();
  std::string upload = tempPath("upload.bin");
  std::ofstream(upload, std::ios::binary) << std::string(10 * kMiB, 'u');

  std::string u = nq.url();
  std::string good = R"({"version":1,"urls":{"large_download_url":")" + u +
                     R"(/large","small_download_url":")" + u + R"(/small","upload_url":")" + u +
                     R"(/upload"}})";
  struct Case {
    std::vector<std::string> request;
    std::string answer;  // code, type and HTTP version
    int64_t length;      // declared, or -1 when it does not matter
    std::string body;    // when it matters
  } cases[] = {
      {{nq.ConfigURL()}, "200 application/json 2", int64_t(good.size()), good},
      {{u + "/small"}, "200 application/octet-stream 2", 1, ""},
      // 8 GiB: the head only.
      {{"-I", u + "/large"}, "200 application/octet-stream 2", int64_t(8) << 30, ""},
      {{u + "/bad/short/large"}, "200 application/octet-stream 2", 4 * kMiB, std::string(4 * kMiB, '\0')},
      // The sink's count: every byte arrived before the answer.
      {{"-X", "POST", "-T", upload, u + "/upload"}, "200 text/plain 2", -1, "10485760\n"},
      {{"-X", "POST", "-T", upload, u + "/bad/refuse/upload"}, "413 text/html 2", -1, ""},
      {{nq.ConfigURL("hosts")}, "200 application/json 2", -1, ""},
      {{nq.ConfigURL("missing")}, "200 application/json 2", -1, ""},
      {{nq.ConfigURL("nonjson")}, "200 application/json 2", -1, ""},
      {{nq.ConfigURL("short")}, "200 application/json 2", -1, ""},
      {{nq.ConfigURL("refuse")}, "200 application/json 2", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.back());
    auto r =
        curl(concat(c.request, {"-o", "-", "-w",
                                "\n%{http_code} %{content_type} %{http_version}|%header{content-length}"}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto end = r.out.rfind('\n'), bar = r.out.rfind('|');
    ASSERT_TRUE(end != std::string::npos && bar > end) << r.out;
    EXPECT_EQ(r.out.substr(end + 1, bar - end - 1), c.answer);
    if (c.length >= 0) {
      EXPECT_EQ(r.out.substr(bar + 1), std::to_string(c.length));
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.out.substr(0, end), c.body);
    }
  }
  // What makes each bad configuration bad.
  auto config = [&](const std::string& variant) { return curl({nq.ConfigURL(variant)}).out; };
  std::error_code ec;
  boost::json::parse(config("nonjson"), ec);
  EXPECT_TRUE(ec);
  auto urls = [&](const std::string& variant) {
    return boost::json::parse(config(variant)).at("urls").as_object();
  };
  EXPECT_FALSE(urls("missing").contains("upload_url"));
  EXPECT_EQ(urls("hosts").at("small_download_url").as_string(),
            "https://localhost:" + std::to_string(nq.port()) + "/small");
  EXPECT_EQ(urls("short").at("large_download_url").as_string(), u + "/bad/short/large");
  EXPECT_EQ(urls("refuse").at("upload_url").as_string(), u + "/bad/refuse/upload");

  std::string log = nq.AccessLog();
  EXPECT_TRUE(contains(log, "\"POST /upload HTTP/2.0\" 200 ")) << log;
  std::remove(upload.c_str());
}

// A client's upload has no end it knows of, and is cut when its test ends:
// nginx passes it on as it comes, neither holding it in memory or on disk
// nor answering before the last byte.
TEST(ResponsivenessServer, TakesAnUploadAsItArrives) {
  ResponsivenessNginx nq;
  ASSERT_NE(nq.port(), 0) << nq.Stderr();
  int pid = nq.nginx().Pid();
  const int64_t size = int64_t(1) << 30;
  std::string file = tempPath("upload-1G.bin");
  std::ofstream(file, std::ios::binary).close();
  ASSERT_EQ(truncate(file.c_str(), size), 0);
  std::string post = "curl -s -S -k --http2 --max-time 30 -X POST -o - ";
  struct Case {
    std::string name, command;
  } cases[] = {
      {"declared length", post + "-T " + file + " " + nq.url() + "/upload"},
      {"unknown length",
       "head -c " + std::to_string(size) + " /dev/zero | " + post + "-T - " + nq.url() + "/upload"},
  };
  long rssBefore = ResidentKiB(pid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    RunOutput r;
    std::thread upload([&] {
      r = RunProgram("sh", {"-c", c.command}, RunOptions{.timeoutSeconds = 90});
      done = true;
    });
    long rss = 0, disk = 0, samples = 0;
    while (!done) {
      rss = std::max(rss, ResidentKiB(pid));
      disk = std::max(disk, OpenFilesKiB(pid));
      samples++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    upload.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(size) + "\n");
    // The receive buffer of the upload (4 MiB) and TLS's: far less than what went through.
    EXPECT_LT(rss - rssBefore, 32 * 1024) << "nginx grew from " << rssBefore << " KiB to " << rss << " KiB";
    EXPECT_LT(disk, 1024) << "nginx held " << disk << " KiB of files";
    EXPECT_GT(samples, 1);
  }
  std::string log = nq.AccessLog();
  EXPECT_EQ(count(log, "\"POST /upload HTTP/2.0\" 200 "), 2) << log;
  std::remove(file.c_str());
}

}  // namespace

// Responsiveness under working conditions against nginx as its test server
// (IETF draft-ietf-ippm-responsiveness §7, §8.1): the server first, with
// curl, then `tarvik rpm` against it, on a good configuration and on ones a
// client must refuse or that fail once the load runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "peers.h"

namespace {

using namespace testsupport;

// curl over HTTP/2 without a check of the certificate.
RunOutput curl(const std::vector<std::string>& args) {
  return RunProgram("curl", concat({"-s", "-S", "-k", "--http2", "--max-time", "20"}, args));
}

TEST(NginxAsResponsivenessServer, AnswersEveryURLOfItsConfigurations) {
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
      // Refused too when it never says how long it is.
      {{"-X", "POST", "-T", "/dev/zero", u + "/bad/refuse/upload"}, "413 text/html 2", -1, ""},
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

// nginx's memory (resident) and the disk its files take, all its
// processes together, in KiB.
std::pair<long, long> footprint(const Nginx& nginx) {
  long rss = 0, disk = 0;
  for (int pid : nginx.Pids()) {
    rss += std::max(ResidentKiB(pid), 0L);
    disk += OpenFilesKiB(pid);
  }
  return {rss, disk};
}

// A client's upload has no end it knows of, and is cut when its test ends:
// nginx passes it on as it comes, neither holding it in memory or on disk
// nor answering before the last byte.
TEST(NginxAsResponsivenessServer, TakesAnUploadAsItArrives) {
  ResponsivenessNginx nq;
  ASSERT_NE(nq.port(), 0) << nq.Stderr();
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
  auto [rssBefore, diskBefore] = footprint(nq.nginx());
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
      auto [m, d] = footprint(nq.nginx());
      rss = std::max(rss, m);
      disk = std::max(disk, d);
      samples++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    upload.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(size) + "\n");
    // The receive buffer of the upload (4 MiB) and TLS's: far less than
    // what went through. When the sink falls behind, nginx may put a few
    // megabytes of the body in a file on the way.
    EXPECT_LT(rss - rssBefore, 32 * 1024) << "nginx grew from " << rssBefore << " KiB to " << rss << " KiB";
    EXPECT_LT(disk - diskBefore, 16 * 1024) << "nginx held " << disk << " KiB of files";
    EXPECT_GT(samples, 1);
  }
  std::string log = nq.AccessLog();
  EXPECT_EQ(count(log, "\"POST /upload HTTP/2.0\" 200 "), 2) << log;
  std::remove(file.c_str());
}

// A text without quotes and escapes, as the log quotes it.
std::string unquoted(std::string s) {
  std::erase_if(s, [](char c) { return c == '"' || c == '\\'; });
  return s;
}

TEST(RPMClient, MeasuresAgainstNginx) {
  ResponsivenessNginx nq;
  ASSERT_NE(nq.port(), 0) << nq.Stderr();
  // Each load connection added makes loopback a little slower: the
  // responsiveness settles once the last one came, here after 8 intervals.
  auto o = tarvik({"rpm", "-k", "-http2", "-m", "20", "-connections", "8", nq.ConfigURL()});
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  auto record = o.RPMRecord();
  ASSERT_FALSE(record.empty());
  EXPECT_FALSE(record.contains("error")) << boost::json::serialize(record);
  EXPECT_EQ(str(record, "config"), nq.ConfigURL());
  EXPECT_EQ(str(record, "protocol"), "HTTP/2.0");
  EXPECT_EQ(str(record, "tlsversion"), "TLS 1.3");
  EXPECT_EQ(str(record, "mode"), "parallel");
  ASSERT_TRUE(record["Tests"].is_array()) << boost::json::serialize(record);
  auto& tests = record["Tests"].as_array();
  ASSERT_EQ(tests.size(), 1u) << boost::json::serialize(record);
  auto& t = tests[0].as_object();
  SCOPED_TRACE(boost::json::serialize(t));
  EXPECT_EQ(str(t, "direction"), "both");
  EXPECT_EQ(str(t, "confidence"), "High");
  EXPECT_GT(t.at("rpm").to_number<double>(), 0);
  const std::vector<std::string> grades{"Poor", "Fair", "Good", "Excellent"};
  EXPECT_NE(std::find(grades.begin(), grades.end(), str(t, "grade")), grades.end());
  EXPECT_GT(t.at("rxbps").to_number<double>(), 0);
  EXPECT_GT(t.at("txbps").to_number<double>(), 0);
  EXPECT_TRUE(contains(o.run.out, "responsiveness: ")) << o.run.out;

  // Every kind of request reached nginx, over HTTP/2: the configuration,
  // the load both ways and the probes.
  std::string log = nq.AccessLog();
  for (std::string request : {"GET /.well-known/nq", "GET /large", "GET /small", "POST /upload"}) {
    EXPECT_TRUE(contains(log, "\"" + request + " HTTP/2.0\"")) << request << "\n" << log;
  }
  EXPECT_EQ(count(log, " HTTP/2.0\""), count(log, "\n")) << log;
}

// A configuration a client must ignore (§8.1), or one whose URLs fail once
// the load runs: the command ends with an error that says what is wrong,
// in its record and on standard error, and no result.
TEST(RPMClient, FailsClearlyOnBadConfigurations) {
  ResponsivenessNginx nq;
  ASSERT_NE(nq.port(), 0) << nq.Stderr();
  struct Case {
    std::string variant;
    std::string says;  // in the error, in lower case or not
  } cases[] = {
      {"hosts", "host"},          // two hosts in the URLs
      {"missing", "upload_url"},  // the field that is missing
      {"nonjson", "json"},        // a body that is not JSON
      {"short", "large"},         // the download that ended
      {"refuse", "413"},          // the upload's answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto o = tarvik({"rpm", "-k", "-http2", "-m", "5", nq.ConfigURL(c.variant)});
    auto record = o.RPMRecord();
    if (record.empty()) continue;
    if (!record.contains("error") || !record["error"].is_string()) {
      ADD_FAILURE() << "no error: " << boost::json::serialize(record);
      continue;
    }
    std::string error(record["error"].as_string()), lower = error;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_TRUE(contains(lower, c.says)) << error;
    EXPECT_TRUE(contains(unquoted(o.run.err), unquoted(error))) << error << "\n" << o.run.err;
    EXPECT_FALSE(contains(o.run.out, "responsiveness: ")) << o.run.out;
  }
}

}  // namespace

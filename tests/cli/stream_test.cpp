// The JSON stream (-jsonstream) and the published schemas of the report and
// the stream (docs/schema), with the real program: one run of every protocol
// and every kind of record validated by python3-jsonschema, its stream's
// records equal to its report's, the same output altered to show that the
// schemas catch what drifts; a sample read while a run goes; a stream that
// cannot be opened, and one that fills its disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "peers.h"

namespace {

using namespace testsupport;
namespace json = boost::json;

const std::string kSchemas = std::string(TARVIK_SOURCE_DIR) + "/docs/schema/";
const std::string kCheck = std::string(TARVIK_SOURCE_DIR) + "/tests/cli/schema_check.py";

// Debian's python3 and its jsonschema, not a python found first on PATH.
RunOutput checkSchema(const std::string& schema, const std::string& file, bool lines) {
  std::vector<std::string> args{kCheck};
  if (lines) args.push_back("--lines");
  args.push_back(kSchemas + schema);
  args.push_back(file);
  return RunProgram("/usr/bin/python3", args);
}

// The objects of a JSON-lines text; a line that is no object fails.
std::vector<json::object> parseLines(const std::string& text) {
  std::vector<json::object> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    out.push_back(v.as_object());
  }
  return out;
}

std::string type(const json::object& line) { return std::string(line.at("type").as_string()); }

json::object without(json::object o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) o.erase(k);
  return o;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One run that holds every protocol in both directions (the bench presets),
// and every kind of record: latency probes, a cut, a failure, samples, a
// second batch, a responsiveness test and a failed one.
class EveryKind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server plain({"-m", "60"});
    Server tls({"-http2", "-self", "-m", "60"});
    reportPath_ = new std::string(tempPath("report.json"));
    streamPath_ = new std::string(tempPath("stream.jsonl"));
    std::vector<std::string> args = {
        "-nocolor", "-rate", "5ms", "-formatV4", "1234", "-formatV6", "12345678", "-json", *reportPath_,
        "-jsonstream", *streamPath_, "-text", tempPath("report.txt"),
        "bench", "-s", "20m", "h1cg,h1cp,h2cg,h2cp,h1g,h1p,h2g,h2p,h3g,h3p,tg,tp,tsg,tsp,qg,qp,qgg,qgp",
        "get", "-id", "latency", "-latency", plain.url() + "/10m",
        "get", "-id", "cut", "-m", "1", plain.url() + "/20g",
        "get", "-id", "refused", "http://127.0.0.1:" + std::to_string(freePort()) + "/1m",
        "rpm", "-id", "rpm", "-self", "-m", "2", "-interval", "250ms", tls.url(),
        "rpm", "-id", "rpmfail", "-self", "-m", "2", tls.url() + "/nothing",
        "then", "get", "-id", "second", plain.url() + "/1m"};
    run_ = new RunOutput(RunTarvik(args, {.timeoutSeconds = 60}));
    std::error_code ec;
    auto r = json::parse(slurp(*reportPath_), ec);
    report_ = new json::object(!ec && r.is_object() ? r.as_object() : json::object());
    lines_ = new std::vector<json::object>(parseLines(slurp(*streamPath_)));
  }
  static void TearDownTestSuite() {
    std::remove(reportPath_->c_str());
    std::remove(streamPath_->c_str());
    delete reportPath_;
    delete streamPath_;
    delete run_;
    delete report_;
    delete lines_;
  }
  void SetUp() override {
    ASSERT_EQ(run_->status, 0) << run_->err;
    ASSERT_TRUE(report_->contains("Results")) << run_->err;
  }

  static const json::array& results() { return report_->at("Results").as_array(); }
  static const json::array& responsiveness() { return report_->at("Responsiveness").as_array(); }
  // The report's records by id (every id of the run is its own).
  static std::map<std::string, json::object> byID(const json::array& records) {
    std::map<std::string, json::object> out;
    for (const auto& r : records) out[str(r, "id")] = r.as_object();
    EXPECT_EQ(out.size(), records.size()) << "ids are not unique";
    return out;
  }

  static std::string* reportPath_;
  static std::string* streamPath_;
  static RunOutput* run_;
  static json::object* report_;
  static std::vector<json::object>* lines_;
};

std::string* EveryKind::reportPath_;
std::string* EveryKind::streamPath_;
RunOutput* EveryKind::run_;
json::object* EveryKind::report_;
std::vector<json::object>* EveryKind::lines_;

TEST_F(EveryKind, TheRunHoldsEveryProtocolAndKindOfRecord) {
  // Protocol, over TLS, upload: each bench preset gives one of its own.
  std::set<std::tuple<std::string, bool, bool>> transfers;
  std::set<std::string> members;
  bool sampleRTT = false;
  for (const auto& r : results()) {
    const auto& o = r.as_object();
    for (const auto& [k, v] : o) members.insert(k);
    for (const auto& s : o.at("Samples").as_array()) sampleRTT = sampleRTT || s.as_object().contains("rtt");
    if (!str(r, "command").starts_with("get ") && !str(r, "command").starts_with("put ")) continue;
    if (o.contains("error")) continue;
    transfers.insert({str(r, "protocol"), !str(r, "tlsversion").empty(), num(r, "txbytes") > 0});
  }
  std::set<std::tuple<std::string, bool, bool>> want;
  for (bool up : {false, true}) {
    for (auto [proto, tls] : std::vector<std::pair<std::string, bool>>{{"HTTP/1.1", false},
                                                                        {"HTTP/1.1", true},
                                                                        {"HTTP/2.0", false},
                                                                        {"HTTP/2.0", true},
                                                                        {"HTTP/3.0", true},
                                                                        {"TCP", false},
                                                                        {"TCP", true},
                                                                        {"QUIC", true},
                                                                        {"QUIC2", true}}) {
      want.insert({proto, tls, up});
    }
  }
  for (const auto& w : want) {
    EXPECT_TRUE(transfers.count(w)) << std::get<0>(w) << " tls=" << std::get<1>(w) << " upload=" << std::get<2>(w);
  }
  auto records = byID(results());
  EXPECT_TRUE(records.at("refused").contains("error"));
  EXPECT_TRUE(records.at("latency").contains("latencyprobes"));
  EXPECT_EQ(num(records.at("second"), "batch"), 1);
  EXPECT_LT(num(records.at("cut"), "rxbytes"), 20'000'000'000);
  for (const char* m : {"rtt", "rttvar", "minrtt", "cwnd", "congestion", "retransmits", "lostpackets",
                        "bytesinflight", "deliveryrate"}) {
    EXPECT_TRUE(members.count(m)) << m;
  }
  EXPECT_TRUE(sampleRTT);
  auto rpm = byID(responsiveness());
  EXPECT_FALSE(rpm.at("rpm").contains("error"));
  EXPECT_FALSE(rpm.at("rpm").at("Tests").as_array().empty());
  EXPECT_TRUE(rpm.at("rpmfail").contains("error"));

  std::map<std::string, int> kinds;
  for (const auto& l : *lines_) kinds[type(l)]++;
  EXPECT_GT(kinds["sample"], 0);
  EXPECT_EQ(kinds["record"], static_cast<int>(results().size()));
  EXPECT_EQ(kinds["responsiveness"], 2);
  EXPECT_EQ(kinds["summary"], 1);
  ASSERT_FALSE(lines_->empty());
  const auto& summary = lines_->back();
  EXPECT_EQ(type(summary), "summary");
  EXPECT_EQ(num(summary, "records"), static_cast<int64_t>(results().size()));
  EXPECT_EQ(num(summary, "failed"), 1);
  EXPECT_EQ(num(summary, "responsiveness"), 2);
  EXPECT_EQ(summary.at("command"), report_->at("command"));
}

TEST_F(EveryKind, ReportAndStreamMatchTheirSchemas) {
  auto r = checkSchema("report.schema.json", *reportPath_, false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto s = checkSchema("stream.schema.json", *streamPath_, true);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
}

// The stream's records are the report's, value for value; a record's
// sample lines come before it and are the first of its samples.
TEST_F(EveryKind, TheStreamCarriesTheReportsRecordsAndSamples) {
  auto records = byID(results());
  auto rpm = byID(responsiveness());
  std::map<std::string, json::array> samples;
  std::set<std::string> ended;
  for (const auto& l : *lines_) {
    std::string t = type(l);
    std::string id = l.contains("id") ? str(l, "id") : "";
    if (t == "sample") {
      EXPECT_FALSE(ended.count(id)) << "a sample of " << id << " after its record";
      ASSERT_TRUE(records.count(id)) << id;
      EXPECT_EQ(l.at("gid"), records.at(id).at("gid"));
      EXPECT_EQ(l.at("stream"), records.at(id).at("stream"));
      samples[id].push_back(without(l, {"type", "id", "gid", "stream"}));
    } else if (t == "record") {
      ended.insert(id);
      ASSERT_TRUE(records.count(id)) << id;
      EXPECT_EQ(json::value(without(l, {"type"})), json::value(records.at(id))) << id;
    } else if (t == "responsiveness") {
      ASSERT_TRUE(rpm.count(id)) << id;
      EXPECT_EQ(json::value(without(l, {"type"})), json::value(rpm.at(id))) << id;
    }
  }
  EXPECT_EQ(ended.size(), records.size());
  EXPECT_FALSE(samples.empty());
  for (const auto& [id, got] : samples) {
    const auto& all = records.at(id).at("Samples").as_array();
    ASSERT_LE(got.size(), all.size()) << id;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], all[i]) << id << " sample " << i;
  }
}

// The schemas are strict: output that gained, lost or changed a member
// fails them.
TEST_F(EveryKind, TheSchemasCatchWhatDrifts) {
  auto firstWith = [](json::array& a, const char* key) -> json::object& {
    for (auto& v : a) {
      if (v.as_object().contains(key) && !(v.as_object().at(key).is_array() && v.as_object().at(key).as_array().empty())) {
        return v.as_object();
      }
    }
    ADD_FAILURE() << "no record with " << key;
    return a[0].as_object();
  };
  struct ReportCase {
    const char* name;
    std::function<void(json::object&)> change;
  } reportCases[] = {
      {"a member more at the top", [](json::object& r) { r["extra"] = 1; }},
      {"a member more in a record", [](json::object& r) { r["Results"].as_array()[0].as_object()["bogus"] = "x"; }},
      {"a member less in a record", [](json::object& r) { r["Results"].as_array()[0].as_object().erase("rxbytes"); }},
      {"a count as text", [](json::object& r) { r["Results"].as_array()[0].as_object()["txbytes"] = "12"; }},
      {"a time in another form", [](json::object& r) { r["Results"].as_array()[0].as_object()["date"] = "2027-01-04 10:00:00"; }},
      {"a latency figure alone",
       [&](json::object& r) { firstWith(r["Results"].as_array(), "latencyprobes").erase("loadedlatency90"); }},
      {"a member more in a sample",
       [&](json::object& r) { firstWith(r["Results"].as_array(), "Samples")["Samples"].as_array()[0].as_object()["x"] = 1; }},
      {"a member less in a responsiveness interval",
       [&](json::object& r) {
         auto& t = firstWith(r["Responsiveness"].as_array(), "Tests")["Tests"].as_array()[0].as_object();
         t["Intervals"].as_array()[0].as_object().erase("rpmstable");
       }},
      {"an unknown probe kind",
       [&](json::object& r) {
         auto& t = firstWith(r["Responsiveness"].as_array(), "Tests")["Tests"].as_array()[0].as_object();
         t["Probes"].as_array()[0].as_object()["kind"] = "other";
       }},
  };
  for (const auto& c : reportCases) {
    SCOPED_TRACE(c.name);
    json::object r = *report_;
    c.change(r);
    std::string path = tempPath("drift.json");
    writeFile(path, json::serialize(r));
    auto out = checkSchema("report.schema.json", path, false);
    EXPECT_EQ(out.status, 1) << out.out << out.err;
    std::remove(path.c_str());
  }

  struct StreamCase {
    const char* name;
    std::string kind;  // the first line of this type is changed
    std::function<void(json::object&)> change;
  } streamCases[] = {
      {"a member more in a sample", "sample", [](json::object& l) { l["bogus"] = 1; }},
      {"a sample without its record's id", "sample", [](json::object& l) { l.erase("id"); }},
      {"a member more in a record", "record", [](json::object& l) { l["bogus"] = 1; }},
      {"a summary without its count", "summary", [](json::object& l) { l.erase("droppedsamples"); }},
      {"an unknown type", "summary", [](json::object& l) { l["type"] = "end"; }},
  };
  for (const auto& c : streamCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    bool changed = false;
    for (auto l : *lines_) {
      if (!changed && type(l) == c.kind) {
        c.change(l);
        changed = true;
      }
      text += json::serialize(l) + "\n";
    }
    std::string path = tempPath("drift.jsonl");
    writeFile(path, text);
    auto out = checkSchema("stream.schema.json", path, true);
    EXPECT_EQ(out.status, 1) << out.out << out.err;
    std::remove(path.c_str());
  }
}

// A sample line is there while the run still goes: the run is ended (by a
// signal) only once it was read, and the record and summary follow.
TEST(JSONStream, ASampleIsReadWhileTheRunGoes) {
  Server server({"-m", "60"});
  std::string stream = tempPath("live.jsonl");
  Background run(TarvikPath(), {"-nocolor", "-rate", "100ms", "-jsonstream", stream, "-text", "", "get", "-m",
                                "30", server.url() + "/20g"});
  std::vector<json::object> seen;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sampled = false;
  bool ended = false;
  while (!sampled && !ended && std::chrono::steady_clock::now() < until) {
    std::string text = slurp(stream);
    // Only whole lines: the writer may be in the middle of one.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    seen = parseLines(text);
    for (const auto& l : seen) {
      sampled = sampled || type(l) == "sample";
      ended = ended || type(l) != "sample";
    }
    if (!sampled && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sampled) << run.Stderr();
  for (const auto& l : seen) EXPECT_EQ(type(l), "sample") << "the run had not ended";
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Stderr();

  auto lines = parseLines(slurp(stream));
  ASSERT_GE(lines.size(), seen.size() + 2);
  EXPECT_EQ(type(lines[lines.size() - 2]), "record");
  EXPECT_EQ(type(lines.back()), "summary");
  auto check = checkSchema("stream.schema.json", stream, true);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::remove(stream.c_str());
}

// A stream that cannot be opened stops the program before anything runs
// (the server would never end by itself).
TEST(JSONStream, AFileThatCannotBeOpenedIsAStartUpError) {
  std::string dir = tempPath("dir");
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"in a directory that is not there", tempPath("none") + "/stream.jsonl", "no such file or directory"},
      {"a directory", dir, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTarvik({"-nocolor", "-jsonstream", c.path, "server", "-p", "0"}, {.timeoutSeconds = 10});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "could not open json stream file (" + c.path + "): open " + c.path + ": " +
                                            c.reason + "\n"))
        << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "listening")) << r.err;
  }
  std::filesystem::remove_all(dir);
}

// A stream whose device is full ends the run with status 1 and says so;
// what it wrote before is whole lines of valid JSON. The download would
// run for a minute, past the test's time limit, if the error did not end
// it. shell runs the program (with the options it is given) and copies
// what it wrote to kept; path is the stream's name in the error.
void fullDisk(const std::function<std::string(const std::string& program)>& shell, const std::string& path,
              const std::string& kept) {
  Server server({"-m", "90"});
  std::string log = tempPath("log.json");
  std::string program = TarvikPath() + " -nocolor -verbose -log " + log + " -rate 1ms -jsonstream " + path +
                        " get -m 60 " + server.url() + "/20g";
  auto r = RunProgram("/bin/sh", {"-c", shell(program)}, {.timeoutSeconds = 40});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "could not write json stream file (" + path + "): no space left on device\n")) << r.err;
  // The error ended the run: the download was cancelled.
  EXPECT_TRUE(contains(slurp(log), "\"cause\":\"parent got cancelled\"")) << slurp(log);
  if (!kept.empty()) {
    EXPECT_GT(slurp(kept).size(), 0u);
    auto check = checkSchema("stream.schema.json", kept, true);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  std::remove(log.c_str());
}

TEST(JSONStream, AFullFileSystemEndsTheRunAndKeepsWholeLines) {
  // A file system of 64 KiB in a mount namespace of the test's own;
  // unshare -r maps a caller that is not root to root there.
  std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -r -m";
  std::string mount = tempPath("tmpfs");
  std::filesystem::create_directories(mount);
  auto probe = RunProgram("/bin/sh", {"-c", unshare + " mount -t tmpfs -o size=64k tmpfs " + mount});
  if (probe.status != 0) GTEST_SKIP() << "no tmpfs in a mount namespace of our own here: " << probe.err;
  std::string kept = tempPath("kept.jsonl");
  fullDisk(
      [&](const std::string& program) {
        return unshare + " sh -c 'mount -t tmpfs -o size=64k tmpfs " + mount + " || exit 99; " + program +
               "; s=$?; cp " + mount + "/s.jsonl " + kept + "; exit $s'";
      },
      mount + "/s.jsonl", kept);
  std::remove(kept.c_str());
  std::filesystem::remove_all(mount);
}

TEST(JSONStream, StandardOutputOnAFullDeviceEndsTheRun) {
  fullDisk([](const std::string& program) { return "exec " + program + " >/dev/full"; }, "-", "");
}

}  // namespace

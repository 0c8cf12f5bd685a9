/*
 * Drives the speed test handler through its whole chain without a socket: a fake request supplies
 * the target, headers and body length, and a fake writer keeps what was answered. The tests then
 * compare the reply with the captured log and with the stored download records. The fixture builds
 * the handler on the first request, so parameters have to be set before that. Download records
 * live in a store that outlasts a single test and are found by the guid in the reply's header. A
 * request normally runs to its end on an event loop of its own; the test of overlapping requests
 * shares one loop and holds a body back with a timer.
 */
#include "tarvik/speedtest/handler.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/writer.h"
#include "iobuffer/iobuffer.h"
#include "network/network.h"
#include "tarvik/speedtest/speedtest.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tarvik {
namespace {

// ---------------------------------------------------------------------------
// In-memory request and response

class FakeRequest : public http::ServerRequest {
 public:
  // Splits the target at the first question mark: /10000?chunk_size=3000 gives the path /10000 and
  // the query chunk_size=3000. The path isn't percent-decoded, which matters to the tests with
  // escapes. ContentLength is set only for a body of at least one byte.
  explicit FakeRequest(std::string method, std::string target, int64_t bodySize = 0) : bodySize(bodySize) {
    Method = std::move(method);
    Target = std::move(target);
    size_t q = Target.find('?');
    Path = Target.substr(0, q);
    Query = q == std::string::npos ? "" : Target.substr(q + 1);
    Proto = "HTTP/1.1";
    Remote = *network::ParseAddrPort("127.0.0.1:53120");
    if (bodySize > 0) ContentLength = bodySize;
  }

  asio::awaitable<base::Result<size_t>> readBody(std::span<char> buf) override {
    if (gate) {
      // Holds the body back until the test opens the gate.
      waiting = true;
      // The gate is opened by cancelling the timer. With as_tuple that cancellation comes back as
      // a value, which is ignored here, where it would otherwise be thrown into the handler.
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      // Cleared so that only the first read waits; the following ones go straight on.
      gate = nullptr;
    }
    // Only the count is produced and the buffer is left as it was. A body of 100 bytes read with a
    // larger buffer gives 100 and then 0, which marks the end.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), bodySize - sent));
    sent += static_cast<int64_t>(n);
    reads.push_back(buf.size());
    co_return n;
  }
  base::Error SetReadDeadline(base::Clock::time_point deadline) override {
    readDeadline = deadline;
    return {};
  }

  int64_t bodySize = 0;
  int64_t sent = 0;
  std::vector<size_t> reads;  // buffer sizes offered
  std::optional<base::Clock::time_point> readDeadline;
  // Not owned: the timer has to outlive the read that waits on it.
  asio::steady_timer* gate = nullptr;
  bool waiting = false;  // a read waits at the gate
};

class FakeWriter : public http::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    // Headers are fixed once a status is set, so one set too late is missing from the map and a
    // test can notice it.
    if (status == 0) headers[std::string(name)] = std::string(value);
  }
  asio::awaitable<base::Error> WriteHeader(int s) override {
    if (status == 0) status = s;
    co_return base::Error();
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const char> data) override {
    // A write without an earlier WriteHeader settles the status as 200, and so also freezes the
    // headers.
    if (status == 0) status = 200;
    // A write that would pass the limit is refused whole. Nothing of it is added to the body or to
    // the list of writes, though the status has been set by then.
    if (failAfter && body.size() + data.size() > *failAfter) co_return base::NewError("broken pipe");
    writes.push_back(data.size());
    // The address is kept as well as the bytes, so a test can tell shared payload from a copy with
    // equal content.
    pointers.push_back(data.data());
    body.append(data.data(), data.size());
    co_return data.size();
  }
  base::Error SetWriteDeadline(base::Clock::time_point deadline) override {
    writeDeadline = deadline;
    return {};
  }
  bool HeaderSent() const override { return status != 0; }

  // Names are compared without regard to case, as HTTP has it. A missing header gives an empty
  // string, the same as an empty value; HasHeader tells the two apart.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
    }
    return false;
  }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::vector<size_t> writes;
  std::vector<const char*> pointers;
  std::optional<size_t> failAfter;  // a write that would pass this many body bytes fails
  std::optional<base::Clock::time_point> writeDeadline;
};

void RunOne(const http::Handler& h, http::ServerRequest& req, http::ResponseWriter& w) {
  asio::io_context ctx;
  asio::co_spawn(ctx, h(req, w), [](std::exception_ptr e) {
    // Rethrowing here carries an exception from the handler out of ctx.run() and into the test,
    // where it would otherwise be lost.
    if (e) std::rethrow_exception(e);
  });
  // Returns when the loop has no work left. The handler, request and writer are held by reference
  // and have to live until then.
  ctx.run();
}

const char* PayloadStart() { return reinterpret_cast<const char*>(iobuffer::Payload().data()); }

boost::json::object ParseObject(const std::string& text) { return boost::json::parse(text).as_object(); }

// ---------------------------------------------------------------------------
// Fixture: one server handler with a captured log

class SpeedTestHandlerTest : public testing::Test {
 protected:
  SpeedTestHandler& H() {
    // Built on first use and not in a constructor, so that a test or a derived fixture can fill in
    // params beforehand. The chain is made in the same step and is empty until then.
    if (!handler_) {
      auto sink = base::log::AdaptWriter(base::log::Unowned(log_));
      handler_ = std::make_unique<SpeedTestHandler>(params, base::log::Logger(sink), [this] { ++cancels; });
      chain_ = handler_->Chain();
    }
    return *handler_;
  }

  FakeWriter Do(FakeRequest& req) {
    // Makes sure chain_ is filled before it is used. Tests that call RunOne with chain_ themselves
    // have to call H() first.
    H();
    FakeWriter w;
    RunOne(chain_, req, w);
    return w;
  }
  FakeWriter Do(const std::string& method, const std::string& target, int64_t bodySize = 0) {
    FakeRequest req(method, target, bodySize);
    return Do(req);
  }
  std::string Log() const { return log_.str(); }

  // The stored record of a finished download.
  metrics::MetricPtr Record(const FakeWriter& w) {
    auto r = DownloadRecords().Get(w.Header("x-tarvik-guid"));
    // A null result means that the store has no record under the guid, or that null was stored
    // there.
    return r ? *r : nullptr;
  }

  HostParameters params;
  int cancels = 0;
  http::Handler chain_;

 private:
  // Declared before handler_ and so destroyed after it: the logger writes here without owning it.
  base::StringWriter log_;
  std::unique_ptr<SpeedTestHandler> handler_;
};

// ---------------------------------------------------------------------------
// Downloads

TEST_F(SpeedTestHandlerTest, DownloadSendsSizeFromPayloadInChunks) {
  struct Case {
    std::string target;
    int64_t size;
    std::vector<size_t> writes;
  };
  // A lower-case unit is decimal and an upper-case one binary, so 1k is 1000 and 1K is 1024. A
  // size of 0 still sends one byte. Without chunk_size the step is 262144, which makes four writes
  // of 1M. The last write takes the remainder: 5000000 - 4194304 = 805696.
  const Case cases[] = {
      {"/0", 1, {1}},
      {"/1k", 1000, {1000}},
      {"/1K", 1024, {1024}},
      {"/10000?chunk_size=3000", 10000, {3000, 3000, 3000, 1000}},
      {"/10000?chunk_size=3000&method=old", 10000, {3000, 3000, 3000, 1000}},
      {"/2500?chunk_size=1024", 2500, {1024, 1024, 452}},
      {"/1M", 1048576, {262144, 262144, 262144, 262144}},
      {"/5000000?chunk_size=4M", 5000000, {4194304, 805696}},
      {"/5000000?chunk_size=4m", 5000000, {4000000, 1000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeWriter w = Do("GET", c.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Length"), std::to_string(c.size));
    EXPECT_EQ(w.writes, c.writes);
    // Every write is a prefix of the shared payload, never a copy of it.
    for (const char* p : w.pointers) EXPECT_EQ(p, PayloadStart());
    ASSERT_EQ(static_cast<int64_t>(w.body.size()), c.size);
    // Each write starts again at the beginning of the payload, so the body as a whole isn't one
    // run of it and is compared piece by piece. For 10000 bytes in steps of 3000 the pieces start
    // at 0, 3000, 6000 and 9000.
    size_t chunkStart = 0;
    for (size_t n : w.writes) {
      EXPECT_EQ(std::memcmp(w.body.data() + chunkStart, PayloadStart(), n), 0);
      chunkStart += n;
    }
    auto m = Record(w);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Snapshot().TotalWrite, c.size);
    EXPECT_TRUE(m->Snapshot().Done);
    EXPECT_TRUE(m->Snapshot().Valid);
    EXPECT_FALSE(m->Snapshot().Expired);
    EXPECT_FALSE(m->Snapshot().Error);
  }
}

TEST_F(SpeedTestHandlerTest, DownloadLoopsDifferInDeadlineAndWriteCount) {
  FakeWriter old = Do("GET", "/10000?chunk_size=3000&method=old");
  EXPECT_FALSE(old.writeDeadline);
  EXPECT_EQ(Record(old)->Snapshot().WriteCount, 3);  // the remainder is not counted
  EXPECT_NE(Log().find("using old method"), std::string::npos);

  // Taken before the request starts, so the deadline, counted from a later moment, can't be
  // earlier than this plus MaxDuration.
  auto before = base::Clock::now();
  FakeWriter copy = Do("GET", "/10000?chunk_size=3000");
  ASSERT_TRUE(copy.writeDeadline);
  EXPECT_GE(*copy.writeDeadline, before + params.MaxDuration);
  // The doubled backslash looks for a backslash and an n in the text, because the log writes the
  // message's line end in escaped form.
  EXPECT_NE(Log().find("setting write deadline of 10s\\n"), std::string::npos);
  auto m = Record(copy);
  EXPECT_EQ(m->Snapshot().WriteStepSize, 3000);
  EXPECT_EQ(m->Snapshot().ContentWriteSize, 10000);
}

TEST_F(SpeedTestHandlerTest, DownloadContentType) {
  // An explicit ct wins over the extension and is percent-decoded. The extension is matched
  // without regard to case, and an unknown or absent one gives the octet-stream type.
  const std::pair<std::string, std::string> cases[] = {
      {"/10k", "application/octet-stream"},
      {"/10k.html", "text/html; charset=utf-8"},
      {"/10k.PNG", "image/png"},
      {"/10k.qqq", "application/octet-stream"},
      {"/10k.html?ct=text/plain", "text/plain"},
      {"/10k?ct=text/plain;%20charset=utf-8", "text/plain; charset=utf-8"},
  };
  for (const auto& [target, type] : cases) {
    FakeWriter w = Do("GET", target);
    EXPECT_EQ(w.status, 200) << target;
    EXPECT_EQ(w.Header("Content-Type"), type) << target;
  }
}

TEST_F(SpeedTestHandlerTest, DownloadRefusalsSendNoData) {
  params.MaxBodySize = 1000;
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // With the limit at 1000, 1K is refused because it means 1024 bytes. Chunk sizes from 1000 to
  // 4194304 are in range, and 5M is above that. A bad rate is answered with two lines, the
  // parser's reason and then the download's own.
  const Case cases[] = {
      {"/1K", 413, "too big\n"},
      {"/1000?chunk_size=0", 400, "chunk size is zero\n"},
      {"/1000?chunk_size=1", 400, "chunk size too small (min allowed is 1000)\n"},
      {"/1000?chunk_size=999", 400, "chunk size too small (min allowed is 1000)\n"},
      {"/1000?chunk_size=5M", 400, "chunk size too big (max allowed is 4194304)\n"},
      {"/1000?ct=%%%", 400, "unknown content type: %%%\n"},
      {"/1000?rate=500us", 400, "too small value '500us' for rate\nbad rate parameter\n"},
      {"/1000?rate=abc", 400, "bad value 'abc' for rate\nbad rate parameter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeWriter w = Do("GET", c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    // The headers of a successful reply never reach a refusal.
    EXPECT_FALSE(w.HasHeader("Content-Length"));
    EXPECT_FALSE(w.HasHeader("x-tarvik-guid"));
  }
  EXPECT_NE(Log().find("Upload: bad rate value"), std::string::npos);
  EXPECT_EQ(Do("GET", "/1000").status, 200);  // exactly the limit
}

TEST_F(SpeedTestHandlerTest, DownloadRecordAndGUID) {
  FakeWriter a = Do("GET", "/1k");
  FakeWriter b = Do("GET", "/1k.bin?chunk_size=2000");
  std::string ga = a.Header("x-tarvik-guid"), gb = b.Header("x-tarvik-guid");
  // The guid is 20 characters, a dash and the 32 hex digits of an MD5, 53 in all. The digest is
  // taken of the client's address without the port, so two downloads by one client share the tail
  // and differ in the first 20.
  ASSERT_EQ(ga.size(), 53u);
  ASSERT_EQ(gb.size(), 53u);
  EXPECT_EQ(ga[20], '-');
  EXPECT_EQ(ga.substr(21), MD5Hex("127.0.0.1"));
  EXPECT_EQ(ga.substr(21), gb.substr(21));
  EXPECT_NE(ga.substr(0, 20), gb.substr(0, 20));

  auto m = Record(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Snapshot().ID, gb);
  EXPECT_EQ(m->Snapshot().GroupID, gb);
  // The command gives the path without its query and the size in bytes, while the target below
  // repeats the size as it was asked for, here 1k, and the chunk size.
  EXPECT_EQ(m->Snapshot().Command, "GET /1k.bin from 127.0.0.1:53120 (1000 bytes)");
  EXPECT_EQ(m->Snapshot().Target, "stream 1k bytes to 127.0.0.1:53120 (chunk=2000)");
  EXPECT_EQ(m->Snapshot().Protocol, "HTTP/1.1");
  EXPECT_EQ(m->Snapshot().Remote.String(), "127.0.0.1:53120");
  EXPECT_EQ(m->Snapshot().Cipher, "");
  EXPECT_FALSE(m->Snapshot().TransfertStartTime.IsZero());
  EXPECT_EQ(m->Snapshot().TransfertStartTime, m->Snapshot().FirstResponseByte);
}

TEST_F(SpeedTestHandlerTest, FailedDownloadIsExpiredAndStillStored) {
  for (std::string target : {"/10000?chunk_size=3000", "/10000?chunk_size=3000&method=old"}) {
    SCOPED_TRACE(target);
    FakeRequest req("GET", target);
    H();
    FakeWriter w;
    // The first write of 3000 bytes fits. The second would bring the body to 6000 and fails, so a
    // single write is recorded for either loop.
    w.failAfter = 5000;
    RunOne(chain_, req, w);
    EXPECT_EQ(w.writes, (std::vector<size_t>{3000}));
    auto m = Record(w);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Snapshot().Expired);
    EXPECT_EQ(m->Snapshot().Error.Message(), "broken pipe");
    EXPECT_TRUE(m->Snapshot().Done);
  }
}

// ---------------------------------------------------------------------------
// Record fetch

TEST_F(SpeedTestHandlerTest, RecordIsFetchedOnce) {
  FakeWriter dl = Do("GET", "/1000?chunk_size=2000");
  std::string guid = dl.Header("x-tarvik-guid");

  FakeRequest fetch("GET", "/whatever/path");
  // The header alone makes this a record fetch; the path would otherwise be no known one.
  fetch.Headers = {{"X-Tarvik-GUID", guid}};
  FakeWriter first = Do(fetch);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  EXPECT_TRUE(first.body.starts_with("{\n\t\"command\": "));
  EXPECT_FALSE(first.body.ends_with("\n"));
  auto json = ParseObject(first.body);
  EXPECT_EQ(json.at("txbytes").as_int64(), 1000);
  EXPECT_EQ(json.at("id").as_string(), guid);
  EXPECT_EQ(json.at("remote").as_string(), "127.0.0.1:53120");

  // The first fetch removed the record, so the same request now names an unknown guid.
  FakeWriter second = Do(fetch);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "no such guid (" + guid + ")\n");

  FakeRequest twice("GET", "/");
  // A repeated header is refused even when both values are equal.
  twice.Headers = {{"x-tarvik-guid", guid}, {"x-tarvik-guid", guid}};
  FakeWriter refused = Do(twice);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "too many x-tarvik-guid header\n");
}

TEST_F(SpeedTestHandlerTest, HeadHasTheHeadOfItsGetAndChangesNothing) {
  FakeWriter head = Do("HEAD", "/10M.bin?chunk_size=1M");
  EXPECT_EQ(head.status, 200);
  // 10 times 1048576, the length that the GET would send.
  EXPECT_EQ(head.Header("Content-Length"), "10485760");
  EXPECT_EQ(head.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(head.Header("x-tarvik-guid").size(), 53u);
  EXPECT_TRUE(head.writes.empty());                // nothing streamed
  EXPECT_EQ(Record(head), nullptr);                // nothing kept
  EXPECT_EQ(Do("HEAD", "/1k?chunk_size=0").status, 400);  // the GET's refusals too

  // The head of a record fetch leaves the record for the GET.
  FakeWriter dl = Do("GET", "/1000");
  FakeRequest peek("HEAD", "/");
  peek.Headers = {{"x-tarvik-guid", dl.Header("x-tarvik-guid")}};
  EXPECT_EQ(Do(peek).Header("Content-Type"), "application/json");
  FakeRequest fetch("GET", "/");
  fetch.Headers = peek.Headers;
  EXPECT_EQ(Do(fetch).status, 200);
}

TEST_F(SpeedTestHandlerTest, FullRecordMapIsLoggedOnceASecond) {
  // Fill the map to its capacity, then download more: each refusal is
  // counted, one record a second says so.
  std::vector<std::string> keys;
  // The loop asks the store for its size and doesn't count to 10000 itself, since records of
  // earlier downloads may already be in it.
  for (int i = 0; DownloadRecords().Len() < 10000; i++) {
    keys.push_back("fill-" + std::to_string(i));
    (void)DownloadRecords().Set(keys.back(), nullptr, std::chrono::minutes(1));
  }
  for (int i = 0; i < 50; i++) Do("GET", "/10");
  std::string log = Log();
  size_t first = log.find("cant set ttl guid cache");
  ASSERT_NE(first, std::string::npos) << log;
  // All the downloads past the capacity failed to store their record, yet within the period they
  // leave a single log entry.
  EXPECT_EQ(log.find("cant set ttl guid cache", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("no more TTL map capacity"), std::string::npos);
  // The store is shared with the other tests. Left full, it would have no room for their records.
  for (const auto& k : keys) (void)DownloadRecords().Delete(k);
}

TEST(EveryPeriod, LetsOneThroughPerPeriodWithTheCount) {
  // Add returns 0 while the period runs, and otherwise the number of calls since the last one let
  // through, with itself included. The calls at 10 and 900 ms are held back, so the one at 1000 ms
  // returns 3; exactly one period later is already enough. At 2500 ms nothing was held back and
  // the result is 1.
  EveryPeriod limit(std::chrono::seconds(1));
  auto t0 = base::Clock::now();
  EXPECT_EQ(limit.Add(t0), 1);
  EXPECT_EQ(limit.Add(t0 + std::chrono::milliseconds(10)), 0);
  EXPECT_EQ(limit.Add(t0 + std::chrono::milliseconds(900)), 0);
  EXPECT_EQ(limit.Add(t0 + std::chrono::milliseconds(1000)), 3);
  EXPECT_EQ(limit.Add(t0 + std::chrono::milliseconds(2500)), 1);
}

// ---------------------------------------------------------------------------
// Uploads

TEST_F(SpeedTestHandlerTest, UploadAnswersWithItsRecord) {
  for (std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // An upload is recognised by its method: the PUT goes to an arbitrary path with a query, the
    // POST to the root.
    std::string target = method == "PUT" ? "/anything?x=1" : "/";
    FakeRequest req(method, target, 1000000);
    auto before = base::Clock::now();
    FakeWriter w = Do(req);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    auto json = ParseObject(w.body);
    EXPECT_EQ(json.at("rxbytes").as_int64(), 1000000);
    EXPECT_EQ(json.at("txbytes").as_int64(), 0);
    // The record's command has the path only, while the log line checked below has the target with
    // its query.
    EXPECT_EQ(json.at("command").as_string(),
              method + " " + req.Path + " from 127.0.0.1:53120 (1000000)");
    EXPECT_EQ(req.sent, 1000000);
    ASSERT_TRUE(req.readDeadline);
    EXPECT_GE(*req.readDeadline, before + params.MaxDuration);
    // This covers the last read too, the one that finds the body at its end.
    for (size_t n : req.reads) EXPECT_EQ(n, iobuffer::kPlainCopySize);
  }
  EXPECT_NE(Log().find("starting Upload (PUT) from 127.0.0.1:53120 (1000000)"), std::string::npos);
  EXPECT_NE(Log().find("upload from 127.0.0.1:53120, path = /anything?x=1"), std::string::npos);
}

TEST_F(SpeedTestHandlerTest, UploadPastBodyLimitStillAnswers) {
  // The request declares 2000 bytes, twice the limit. It isn't refused up front: 1000 bytes are
  // read and counted, the overrun goes to the log, and the client still gets its record.
  params.MaxBodySize = 1000;
  FakeRequest req("PUT", "/x", 2000);
  FakeWriter w = Do(req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(ParseObject(w.body).at("rxbytes").as_int64(), 1000);
  EXPECT_NE(Log().find("http: request body too large"), std::string::npos);
}

TEST_F(SpeedTestHandlerTest, UploadRateRefusalReadsNoBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"/?rate=500us", "too small value '500us' for rate\n"},
      {"/?rate=abc", "bad value 'abc' for rate\n"},
  };
  for (const auto& [target, body] : cases) {
    FakeRequest req("POST", target, 5000);
    FakeWriter w = Do(req);
    EXPECT_EQ(w.status, 400) << target;
    EXPECT_EQ(w.body, body);
    // The rate is checked before the body is touched, so a refused upload costs no reading.
    EXPECT_TRUE(req.reads.empty());
  }
  // A valid rate starts sampling, which ends with the upload.
  FakeWriter ok = Do("PUT", "/x?rate=10ms", 5000);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(Log().find("Upload: PUT from 127.0.0.1:53120 - set rate to 10ms"), std::string::npos);
  // 1ms is refused where 10ms passed, so the smallest rate allowed is above 1ms and at most 10ms.
  FakeWriter tooOften = Do("PUT", "/x?rate=1ms", 5000);
  EXPECT_EQ(tooOften.status, 400);
  EXPECT_EQ(tooOften.body, "too small value '1ms' for rate\n");
}

// ---------------------------------------------------------------------------
// Routing

TEST_F(SpeedTestHandlerTest, Routes) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "*" when not checked
  };
  const Case cases[] = {
      {"HEAD", "/", 200, "*"},
      {"DELETE", "/", 405, "Method Not Allowed\n"},
      {"PATCH", "/1k", 405, "Method Not Allowed\n"},
      {"CONNECT", "/", 405, "Method Not Allowed\n"},
      {"BREW", "/", 405, "Method Not Allowed\n"},
      {"POST", "/x", 200, ""},
      {"OPTIONS", "/1k", 405, "Method Not Allowed\n"},
      {"GET", "/ip", 501, "Not implemented\n"},
      {"GET", "/foo", 404, "Not found (no regexp match)\n"},
      {"GET", "/10x", 404, "Not found (no regexp match)\n"},
      {"GET", "/1.5g", 200, "*"},
      {"GET", "/a/b", 404, "Not found (no regexp match)\n"},
      {"GET", "/dir/", 404, "Not found (no regexp match)\n"},
      {"GET", "/dir", 404, "Not found (no regexp match)\n"},
      {"PUT", "/x", 200, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FakeWriter w = Do(c.method, c.target);
    // A handler may finish without setting a status or writing anything. That counts as 200 here,
    // in line with what an empty successful reply means.
    EXPECT_EQ(w.status == 0 ? 200 : w.status, c.status);
    if (c.body != "*") { EXPECT_EQ(w.body, c.body); }
    // Checks both ways: a 405 has to list the methods, and other replies must not carry the
    // header.
    EXPECT_EQ(w.Header("Allow"), c.status == 405 ? "GET, HEAD, POST, PUT" : "");
  }
  FakeWriter put = Do("PUT", "/x", 10);
  EXPECT_EQ(ParseObject(put.body).at("rxbytes").as_int64(), 10);

  FakeWriter landing = Do("GET", "/");
  EXPECT_EQ(landing.Header("Content-Type"), "application/json");
  auto json = ParseObject(landing.body);
  EXPECT_EQ(json.at("Method").as_string(), "GET");
  EXPECT_EQ(json.at("Remote").as_string(), "127.0.0.1:53120");
}

TEST_F(SpeedTestHandlerTest, UncleanPathsRedirect) {
  // The redirect goes to the cleaned path with the query kept. Dot-dot segments stop at the root,
  // so /a b/../../c becomes /c, and a trailing slash survives. FakeRequest leaves %20 undecoded in
  // the path, so its percent sign is itself escaped to %25 in the Location.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/../1k", "/1k"},
      {"//1k", "/1k"},
      {"/./1k?chunk_size=10", "/1k?chunk_size=10"},
      {"/x/..", "/"},
      {"/a b/../../c", "/c"},
      {"/a%20b//", "/a%2520b/"},
  };
  for (const auto& [target, location] : cases) {
    FakeWriter w = Do("GET", target);
    EXPECT_EQ(w.status, 301) << target;
    EXPECT_EQ(w.Header("Location"), location) << target;
  }
}

TEST_F(SpeedTestHandlerTest, APIOnlyLeavesTheRootToTheHost) {
  params.APIOnly = true;
  // This text differs from the "no regexp match" reply, which shows that the download route never
  // saw the request, while /ip is still answered.
  EXPECT_EQ(Do("GET", "/1k").body, "404 page not found\n");
  EXPECT_EQ(Do("GET", "/ip").status, 501);
}

TEST_F(SpeedTestHandlerTest, EveryRequestIsLogged) {
  // A chunk of 10 bytes is below the minimum, so this download is refused; the log entry is
  // written all the same.
  Do("GET", "/1k?chunk_size=10");
  std::string log = Log();
  EXPECT_NE(log.find("\"method\":\"GET\",\"URL\":\"/1k?chunk_size=10\",\"duration\":"), std::string::npos);
  EXPECT_NE(log.find("rootHandler: GET - /1k"), std::string::npos);
  // The groups are the whole match, the size, and a third that is empty for a target without an
  // extension.
  EXPECT_NE(log.find("\"match\":[\"1k\",\"1k\",\"\"]"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Responsiveness test configuration

// A request of the configuration over TLS with these Host values.
FakeRequest ConfigRequest(std::string method, std::vector<std::string> hosts) {
  FakeRequest req(std::move(method), "/.well-known/nq");
  // 0x0304 is the protocol number of TLS 1.3. Zero, as one test sets it, stands for clear text.
  req.TLSVersion = 0x0304;
  // Each value becomes a header line of its own, so an empty list means no Host at all and two
  // entries mean a repeated one.
  for (auto& h : hosts) req.Headers.emplace_back("Host", std::move(h));
  return req;
}

TEST_F(SpeedTestHandlerTest, ConfigurationNamesTheAskedHost) {
  const std::string exact =
      R"({"version":1,"urls":{"large_download_url":"https://H/8G","small_download_url":"https://H/1",)"
      R"("upload_url":"https://H/","small_https_download_url":"https://H/1",)"
      R"("large_https_download_url":"https://H/8G","https_upload_url":"https://H/"}})";
  for (std::string host : {"localhost:8443", "127.0.0.1", "[::1]:443", "Tarvik.Example.NET"}) {
    SCOPED_TRACE(host);
    std::string want = exact;
    for (size_t at; (at = want.find("https://H/")) != std::string::npos;)
      want.replace(at, 10, "https://" + host + "/");
    FakeRequest req = ConfigRequest("GET", {host});
    FakeWriter w = Do(req);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.Header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(w.body, want);

    FakeRequest headReq = ConfigRequest("HEAD", {host});
    FakeWriter head = Do(headReq);
    EXPECT_EQ(head.status, 200);
    // The whole header maps are compared, so a HEAD has to announce the Content-Length of the body
    // it leaves out.
    EXPECT_EQ(head.headers, w.headers);
  }
}

TEST_F(SpeedTestHandlerTest, ConfigurationRefusesAHostThatIsNotAPlainAuthority) {
  // The Host value is written into the URLs of the reply, so it has to be one plain host with an
  // optional port. Refused are a missing, repeated or empty header, a user part, a line break, a
  // path, a port above 65535, an address with a zone, and an overlong name. Two equal values count
  // as repeated.
  const std::vector<std::string> cases[] = {
      {},
      {"localhost", "localhost"},
      {"localhost", "evil.example"},
      {""},
      {"user@evil.example"},
      {"localhost\r\nSet-Cookie: a=1"},
      {"localhost/../x"},
      {"localhost:99999"},
      {"[fe80::1%eth0]:443"},
      {std::string(300, 'a')},
  };
  for (const auto& hosts : cases) {
    SCOPED_TRACE(testing::PrintToString(hosts));
    FakeRequest req = ConfigRequest("GET", hosts);
    FakeWriter w = Do(req);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "invalid Host header\n");
  }
}

// In clear text, and where the size limit refuses the large download, the
// path is one like any other; the start-up log says why.
TEST_F(SpeedTestHandlerTest, ConfigurationOnlyOverTLSAndWithItsLargeDownload) {
  params.ServeTLS = true;
  // One byte less than /8G needs, 8589934591 against 8589934592, so this is the largest limit that
  // still rules the download out. The int64_t keeps the shift from overflowing an int.
  params.MaxBodySize = (int64_t{8} << 30) - 1;
  FakeRequest limited = ConfigRequest("GET", {"localhost"});
  FakeWriter w = Do(limited);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "Not found (no regexp match)\n");
  EXPECT_NE(Log().find("/.well-known/nq not served: the size limit is below its large download (/8G)"),
            std::string::npos)
      << Log();
}

TEST_F(SpeedTestHandlerTest, ConfigurationIsNotServedInClearText) {
  FakeRequest clear = ConfigRequest("GET", {"localhost"});
  clear.TLSVersion = 0;
  FakeWriter w = Do(clear);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "Not found (no regexp match)\n");
  EXPECT_EQ(Log().find("not served"), std::string::npos);
}

// The configuration and the downloads it names go through the chain like
// any request: the request limit counts them, the downloads keep records.
TEST_F(SpeedTestHandlerTest, ConfigurationAndItsURLsGoThroughTheChain) {
  // The configuration, the HEAD, the small download and the upload use up the four requests, so
  // the cancel comes with the upload and the second fetch of the configuration gets 429.
  params.MaxRequests = 4;
  FakeRequest config = ConfigRequest("GET", {"localhost"});
  EXPECT_EQ(Do(config).status, 200);

  // A HEAD checks the large download's headers without collecting 8 GiB in the fake writer's body.
  FakeWriter large = Do("HEAD", "/8G");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.Header("Content-Length"), "8589934592");
  EXPECT_EQ(large.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(large.writes.empty());

  FakeWriter small = Do("GET", "/1");
  EXPECT_EQ(small.body.size(), 1u);
  EXPECT_EQ(small.Header("Content-Type"), "application/octet-stream");
  auto record = Record(small);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Snapshot().TotalWrite, 1);

  FakeWriter upload = Do("POST", "/", 5000);
  EXPECT_EQ(ParseObject(upload.body).at("rxbytes").as_int64(), 5000);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(Do(config).status, 429);
  EXPECT_NE(Log().find(R"("method":"GET","URL":"/.well-known/nq")"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Request limit

TEST_F(SpeedTestHandlerTest, RequestLimitCancelsAfterTheLastAnswer) {
  params.MaxRequests = 2;
  EXPECT_EQ(Do("GET", "/1k").status, 200);
  EXPECT_EQ(cancels, 0);
  // A request that ends in an error counts towards the limit like a successful one, so this second
  // answer brings the cancel.
  EXPECT_EQ(Do("GET", "/ip").status, 501);
  EXPECT_EQ(cancels, 1);
  FakeWriter third = Do("GET", "/1k");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "Too Many Requests\n");
  // The refused request is counted too, which is why the total goes past the limit.
  EXPECT_EQ(H().TotalRequests(), 3);
  EXPECT_NE(Log().find("3 max total requests reached"), std::string::npos);
}

TEST_F(SpeedTestHandlerTest, RequestOverLimitWhileAnotherRunsIsRefused) {
  params.MaxRequests = 2;
  H();
  asio::io_context ctx;
  // With the latest possible expiry the timer never fires by itself during the test; only the
  // cancel below opens the gate. It is declared after ctx, so it is destroyed before the context
  // it belongs to.
  asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
  FakeRequest first("GET", "/1k"), second("PUT", "/x", 100), third("GET", "/1k");
  second.gate = &gate;
  FakeWriter w1, w2, w3;
  bool secondPending = false;
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await chain_(first, w1);
        // Spawned and not awaited, so that it runs beside this coroutine. The loop below keeps
        // giving way to it until its read waits at the gate; without that the third request could
        // arrive before the second had been counted.
        asio::co_spawn(ctx, chain_(second, w2), rethrow);
        while (!second.waiting) co_await asio::post(ctx, asio::use_awaitable);
        co_await chain_(third, w3);
        // Noted before the gate opens: a status of 0 shows that the second request had no answer
        // yet when the third was refused.
        secondPending = w2.status == 0;
        // Wakes the held read, after which the second upload runs to its normal end. Without it
        // ctx.run() would not return.
        gate.cancel();
      },
      rethrow);
  ctx.run();
  EXPECT_TRUE(secondPending);
  EXPECT_EQ(w1.status, 200);
  EXPECT_EQ(w2.status, 200);
  EXPECT_EQ(ParseObject(w2.body).at("rxbytes").as_int64(), 100);
  EXPECT_EQ(w3.status, 429);
  EXPECT_EQ(H().TotalRequests(), 3);
  EXPECT_GE(cancels, 1);
}

// ---------------------------------------------------------------------------
// Static files

class DirTest : public SpeedTestHandlerTest {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's directories.
    base_ = fs::temp_directory_path() / ("tarvik_dir_test_" + std::to_string(::getpid()));
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "root" / "site");
    // Lies beside the served root and not in it, so its text in a reply would show that a path had
    // left the root.
    write(base_ / "secret.txt", "SECRET");
    write(base_ / "root" / "a.txt", "hello");
    write(base_ / "root" / "sub" / "b.html", "<b>");
    write(base_ / "root" / "site" / "index.html", "index page");
    // Set here, before a test makes its first request, because the handler is built from params at
    // that point.
    params.Directory = (base_ / "root").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path base_;
};

TEST_F(DirTest, ServesFilesAndDirectories) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // "*" when not checked
    std::string header, value;
  };
  // Each thing has one address. A directory asked for without its slash, a file with one, and
  // index.html by name are redirected with relative locations, while /dir itself gets an absolute
  // one. The dot-dot path is cleaned to /secret.txt, which lies outside /dir/.
  const Case cases[] = {
      {"GET", "/dir/a.txt", 200, "hello", "Content-Type", "text/plain; charset=utf-8"},
      {"HEAD", "/dir/a.txt", 200, "", "Content-Length", "5"},
      {"GET", "/dir/sub/b.html", 200, "<b>", "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/dir", 301, "*", "Location", "/dir/"},
      {"GET", "/dir/sub", 301, "", "Location", "sub/"},
      {"GET", "/dir/a.txt/", 301, "", "Location", "../a.txt"},
      {"GET", "/dir/site/", 200, "index page", "Content-Type", "text/html; charset=utf-8"},
      {"GET", "/dir/site/index.html", 301, "", "Location", "./"},
      {"GET", "/dir/nope", 404, "404 page not found\n", "", ""},
      {"POST", "/dir/a.txt", 405, "*", "Allow", "GET, HEAD"},
      {"GET", "/dir/../secret.txt", 301, "*", "Location", "/secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FakeWriter w = Do(c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    if (c.body != "*") { EXPECT_EQ(w.body, c.body); }
    // An empty header name in a case means that no header is checked.
    if (!c.header.empty()) { EXPECT_EQ(w.Header(c.header), c.value); }
  }
  FakeWriter listing = Do("GET", "/dir/");
  EXPECT_EQ(listing.status, 200);
  // Entries are sorted by name, directories end in a slash, and the links are relative to the
  // listing.
  EXPECT_NE(listing.body.find("<a href=\"a.txt\">a.txt</a>\n<a href=\"site/\">site/</a>\n<a href=\"sub/\">sub/</a>"),
            std::string::npos);
  EXPECT_NE(Log().find("serving directory '" + params.Directory + "' at /dir/"), std::string::npos);
}

TEST_F(DirTest, TraversalNeverLeavesTheDirectory) {
  // The file server alone, without the router's cleaning in front of it.
  http::Handler files = http::FileServer(params.Directory, "/dir/");
  for (std::string path : {"/dir/../secret.txt", "/dir/sub/../../secret.txt", "/dir/../../../secret.txt",
                           "/dir/..//secret.txt", "/dir/./../secret.txt", "/dir/sub/../../../" "secret.txt"}) {
    SCOPED_TRACE(path);
    FakeRequest req("GET", path);
    FakeWriter w;
    RunOne(files, req, w);
    EXPECT_EQ(w.body.find("SECRET"), std::string::npos);
    // The status is checked as well as the text, so even a successful reply with other content
    // fails the test.
    EXPECT_NE(w.status, 200);
  }
  // Through the whole chain, following every redirect, it never arrives.
  for (std::string path : {"/dir/../secret.txt", "/dir/%2e%2e/secret.txt", "/dir//../secret.txt"}) {
    SCOPED_TRACE(path);
    FakeRequest req("GET", path);
    // FakeRequest doesn't decode escapes, so the decoded path is set by hand while the target
    // keeps its %2e form.
    if (path.find("%2e") != std::string::npos) req.Path = "/dir/../secret.txt";
    FakeWriter w = Do(req);
    // Follows redirects as a client would, by asking for each Location in turn. The limit of five
    // hops ends the test even if two paths redirected to each other.
    for (int hops = 0; w.status == 301 && hops < 5; ++hops) {
      FakeRequest next("GET", w.Header("Location"));
      w = Do(next);
    }
    EXPECT_EQ(w.body.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvik

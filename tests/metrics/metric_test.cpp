/*
 * Checks how a transfer's record counts bytes, stops its clock and is written out. The first tests
 * drive a live Metric in the order real use needs: plan the size, InitNew, count with ReadN or
 * WriteN, take samples with UpdateData, then Close or Finish, and read the result back through
 * Snapshot. The later ones skip the live part: they fill a Record by hand, turn it into a Metric
 * with Restore and compare the log line, the JSON forms and the samples made from it. Snapshots
 * hold running totals, and ToSamples turns them into differences plus one closing interval up to
 * the record's own totals.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "time_zone.h"
#include "metrics/metrics.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ReadN grants at most one step and at most what is left of the planned size. With 250 bytes and a
// step of 100 it gives 100, 100 and 50, and the next call gives 0 with EOF. A plan of 0 bytes
// meets EOF on the first call.
TEST(Metric, SendCounting) {
  struct Case {
    int64_t contentWrite, step, buf;
    std::vector<int64_t> want;  // successive counts; the last call ends with EOF
  } cases[] = {
      {1000, 262144, 65536, {1000}},
      {250, 100, 4096, {100, 100, 50}},
      {0, 262144, 65536, {}},
  };
  for (const auto& c : cases) {
    metrics::Metric m;
    m.PlanUpload(c.contentWrite, c.step);
    m.InitNew();
    for (int64_t w : c.want) {
      auto [n, err] = m.ReadN(c.buf);
      EXPECT_EQ(n, w);
      EXPECT_FALSE(err);
    }
    auto [n, err] = m.ReadN(c.buf);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(base::IsError(err, base::ErrEOF));
    EXPECT_EQ(m.Snapshot().TotalWrite, std::max<int64_t>(c.contentWrite, 0));
    // The call that meets EOF is counted too, so 250 bytes in steps of 100 make a WriteCount of 4,
    // and an empty upload makes 1.
    EXPECT_EQ(m.Snapshot().WriteCount, static_cast<int64_t>(c.want.size()) + 1);
  }
}

// An empty buffer is not the end of the stream: 10 bytes are still due, so ReadN(0) gives 0
// without EOF. The call still adds to WriteCount and moves the clock; the sleep before it makes
// sure there is time to measure.
TEST(Metric, ZeroSendStillCounts) {
  metrics::Metric m;
  m.PlanUpload(10, 10);
  m.InitNew();
  std::this_thread::sleep_for(1ms);
  auto [n, err] = m.ReadN(0);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(m.Snapshot().WriteCount, 1);
  EXPECT_GT(m.Snapshot().ElapsedTime, 0ns);
}

TEST(Metric, ReceiveCountingClampsButNeverRefuses) {
  metrics::Metric m;
  m.PlanDownload(10);
  m.InitNew();
  // The return value is what the caller handed in, so a receiver is not told to stop at the
  // planned 10 bytes; just the total is held there. The step size records the full 25 and is not
  // lowered by the smaller write of 5 that follows.
  EXPECT_EQ(m.WriteN(25), 25);
  EXPECT_EQ(m.Snapshot().TotalRead, 10);
  EXPECT_EQ(m.Snapshot().ReadStepSize, 25);
  EXPECT_EQ(m.WriteN(5), 5);
  EXPECT_EQ(m.Snapshot().TotalRead, 10);
  EXPECT_EQ(m.Snapshot().ReadCount, 2);
  EXPECT_EQ(m.Snapshot().ReadStepSize, 25);
}

// Expired needs both a planned size and a shortfall: 60 of 100 bytes sets it, 100 of 100 does not,
// and with a plan of 0 there is nothing to fall short of, so 60 bytes leave it unset. In all three
// cases Close returns no error and marks the record Done and Valid.
TEST(Metric, CloseMarksShortTransfersExpired) {
  struct Case {
    int64_t contentRead, read;
    bool expired;
  } cases[] = {{100, 60, true}, {100, 100, false}, {0, 60, false}};
  for (const auto& c : cases) {
    metrics::Metric m;
    m.PlanDownload(c.contentRead);
    m.InitNew();
    m.WriteN(c.read);
    EXPECT_FALSE(m.Close());
    EXPECT_TRUE(m.Snapshot().Done);
    EXPECT_TRUE(m.Snapshot().Valid);
    EXPECT_EQ(m.Snapshot().Expired, c.expired) << c.contentRead << "/" << c.read;
  }
  // Close without any count still measures the time since the start.
  metrics::Metric m;
  m.InitNew();
  std::this_thread::sleep_for(2ms);
  m.Close();
  EXPECT_GE(m.Snapshot().ElapsedTime, 2ms);
}

TEST(Metric, InitNewRestartsCountersOnly) {
  metrics::Metric m(metrics::Identity{.ID = "x"});
  m.PlanDownload(5);
  m.InitNew();
  m.WriteN(5);
  m.Close();
  // Starting again zeroes the totals and counts and withdraws Valid, while the plan and the
  // identity stay, so the same Metric can run again without being planned anew. Done survives from
  // the first run and so does not tell whether the second one has ended.
  m.InitNew();
  EXPECT_FALSE(m.Snapshot().Valid);
  EXPECT_TRUE(m.Snapshot().Done);  // flags are never cleared
  EXPECT_EQ(m.Snapshot().TotalRead, 0);
  EXPECT_EQ(m.Snapshot().ReadCount, 0);
  EXPECT_EQ(m.Snapshot().ContentReadSize, 5);
  EXPECT_EQ(m.Snapshot().ID, "x");
}

// A stalled stream is sampled as it is (nothing moved, time went on), and
// a cut one's clock runs to the cut: its samples add up to its totals over
// the time it really took.
TEST(Metric, StalledTicksAreSamplesOfNothingAndEndedStreamsStop) {
  metrics::Metric m;
  m.InitNew();
  m.WriteN(10);
  m.UpdateData();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.UpdateData();  // nothing moved: a sample of 0 bytes
  std::vector<metrics::MetricsData> series;
  m.Snapshot(&series);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[1].TotalRead, series[0].TotalRead);
  EXPECT_GT(series[1].ElapsedTime, series[0].ElapsedTime);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.Finish(metrics::Ending::Cut(metrics::CutCause::OwnLimit));
  // Both sleeps of 20 ms count, although the last byte came before the first of them: a cut moves
  // the clock on to the moment of Finish.
  EXPECT_GE(m.Snapshot().ElapsedTime, std::chrono::milliseconds(40));
  EXPECT_TRUE(m.Snapshot().Expired);
  EXPECT_FALSE(m.Snapshot().Cancelled);
  m.WriteN(10);
  // After Finish this adds no snapshot. The vector passed below still holds the two entries of the
  // earlier call, so a size of 2 also shows that Snapshot replaces the contents instead of
  // appending to them.
  m.UpdateData();
  m.Snapshot(&series);
  EXPECT_EQ(series.size(), 2u);
  // Two snapshots give three samples, the third covering the time from the last snapshot to the
  // cut. Without that closing interval the durations would miss the last 20 ms and not add up to
  // ElapsedTime.
  auto samples = metrics::ToSamples(m);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].RxBytes, 0u);
  double seconds = 0;
  for (const auto& s : samples) seconds += s.Duration;
  EXPECT_NEAR(seconds, base::Seconds(m.Snapshot().ElapsedTime), 1e-6);
}

// The clock of each ending: a complete stream stops at its last byte, a
// cut or failed one at the end; a failure keeps its error, a stop is a
// cancelled cut.
TEST(Metric, FinishStopsTheClockByTheEnding) {
  // toEnd tells which clock the ending must use: that of Finish, or that of the last byte. Both
  // kinds of cut set Expired, but just the Cancel cause sets Cancelled as well; a failure sets
  // neither and fills Error.
  struct Case {
    metrics::Ending ending;
    bool toEnd, expired, cancelled, error;
  } cases[] = {
      {metrics::Ending::Complete(), false, false, false, false},
      {metrics::Ending::Cut(metrics::CutCause::PeerLimit), true, true, false, false},
      {metrics::Ending::Cut(metrics::CutCause::Cancel), true, true, true, false},
      {metrics::Ending::Failed(base::NewError("boom")), true, false, false, true},
  };
  for (const auto& c : cases) {
    metrics::Metric m;
    m.InitNew();
    m.WriteN(10);
    // Taken before the sleep, so the two possible clocks lie at least 30 ms apart and a wrong
    // choice in Finish cannot pass by chance.
    auto lastByte = m.Snapshot().ElapsedTime;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    m.Finish(c.ending);
    if (c.toEnd) {
      EXPECT_GE(m.Snapshot().ElapsedTime, std::chrono::milliseconds(30)) << metrics::OutcomeName(c.ending.outcome);
    } else {
      EXPECT_EQ(m.Snapshot().ElapsedTime, lastByte);
    }
    EXPECT_TRUE(m.Snapshot().Done);
    EXPECT_EQ(m.Snapshot().Expired, c.expired) << metrics::OutcomeName(c.ending.outcome);
    EXPECT_EQ(m.Snapshot().Cancelled, c.cancelled) << metrics::OutcomeName(c.ending.outcome);
    EXPECT_EQ(static_cast<bool>(m.Snapshot().Error), c.error) << metrics::OutcomeName(c.ending.outcome);
    EXPECT_EQ(m.End(), c.ending);
  }
}

// A sample holds the counters, never the record's texts (a request path
// of kilobytes), and no more than MaxSamples are kept; the samples still
// add up to the totals.
TEST(Metric, SnapshotsHoldCountersOnlyAndStopAtTheCap) {
  metrics::Metric m(metrics::Identity{.Target = "upload from 127.0.0.1:1, path = /" + std::string(8000, 'p'),
                                      .Command = "PUT /" + std::string(8000, 'p') + " from 127.0.0.1:1"});
  m.InitNew();
  // No ticker runs here. The loop calls UpdateData itself, so the period of 10 ms is not waited
  // for and the cap of 5 is what limits the series.
  m.SetSampling(10ms, 5);
  for (int i = 0; i < 20; i++) {
    m.WriteN(100);
    m.UpdateData();
  }
  std::vector<metrics::MetricsData> series;
  m.Snapshot(&series);
  ASSERT_EQ(series.size(), 5u);
  for (const auto& snap : series) {
    EXPECT_TRUE(snap.Command.empty());
    EXPECT_TRUE(snap.Target.empty());
  }
  // The first five snapshots are the ones kept, so the last of them stands at 500 bytes. ToSamples
  // then gives five samples of 100 and puts the remaining 1500 into the closing interval, which
  // brings the sum to 2000.
  EXPECT_EQ(series.back().TotalRead, 500);
  int64_t sum = 0;
  for (const auto& s : metrics::ToSamples(m)) sum += static_cast<int64_t>(s.RxBytes);
  EXPECT_EQ(sum, 2000);
}

TEST(Metric, TickerSamplesWhileRunning) {
  asio::io_context io;
  auto m = std::make_shared<metrics::Metric>();
  EXPECT_EQ(m->StartTicker(io.get_executor()), nullptr);  // no period, no sampling
  // A period has to be set before StartTicker yields a ticker. The cap of 0 does not mean that
  // nothing is kept, since at least three snapshots are expected below.
  m->SetSampling(5ms, 0);
  m->InitNew();
  auto ticker = m->StartTicker(io.get_executor());
  ASSERT_NE(ticker, nullptr);
  asio::steady_timer t(io);
  int left = 8;
  // The function starts its own next round through the timer and captures the locals by reference,
  // so step, t, left and ticker must outlive the run of the io_context.
  std::function<void()> step = [&] {
    m->WriteN(100);
    if (--left == 0) {
      // Ending the ticks lets the io_context run out of work, so run_for returns long before its 5
      // s. Ticks that went on for that long would also break the upper bound of 13 snapshots.
      ticker->Stop();
      return;
    }
    t.expires_after(7ms);
    t.async_wait([&](auto) { step(); });
  };
  step();
  io.run_for(5s);
  // About 56 ms of ticks every 5 ms, some of them between two writes.
  std::vector<metrics::MetricsData> series;
  m->Snapshot(&series);
  EXPECT_GE(series.size(), 3u);
  EXPECT_LE(series.size(), 13u);
  for (size_t i = 1; i < series.size(); i++) {
    EXPECT_GE(series[i].TotalRead, series[i - 1].TotalRead);
    EXPECT_GT(series[i].ElapsedTime, series[i - 1].ElapsedTime);
  }
}

TEST(Metric, FinalRecords) {
  auto cap = std::make_shared<testsupport::LogCapture>();
  base::log::Logger log(cap);
  metrics::Record r;
  r.Target = "http://h/";
  r.TotalRead = 4000;
  r.ReadCount = 2;
  r.ElapsedTime = 1s;
  r.Valid = r.Done = true;
  auto m = metrics::Metric::Restore(r);
  m->LogFinal(log);
  // The averages are worked out from the record: RSize is 4000 bytes / 2 reads = 2000, and RBPS is
  // 4000 * 8 bits over 1 s = 32.0 kbps. The side that moved nothing has a count of 0 and is
  // written as zeros.
  EXPECT_NE(cap->text().find("\"Read\":4000,\"RCount\":2,\"RSize\":2000,\"Write\":0,\"WCount\":0,"
                           "\"WSize\":0,\"RBPS\":\"32.0 kbps\",\"WBPS\":\"0 bps\",\"Dur\":1,"
                           "\"Loop\":0,\"LoopMax\":0,\"URL\":\"http://h/\""),
            std::string::npos)
      << cap->text();

  // What the transport knew ends the line.
  r.Transport.rtt = 2ms;
  r.Transport.lostPackets = 3;
  metrics::Metric::Restore(r)->LogFinal(log);
  EXPECT_NE(cap->text().find("\"URL\":\"http://h/\",\"Transport\":\"rtt 2.00 ms, 3 lost\""), std::string::npos)
      << cap->text();

  // An invalid record reports its error on its own logger.
  auto own = std::make_shared<testsupport::LogCapture>();
  // Left without Valid, which sends LogFinal down the error path: the line goes to the logger set
  // here and not to the one passed in.
  metrics::Metric bad;
  bad.SetLogger(base::log::Logger(own));
  bad.SetError(base::NewError("connection refused"));
  bad.LogFinal(log);
  EXPECT_NE(own->text().find("\"level\":\"info\",\"error\":\"connection refused\""),
            std::string::npos)
      << own->text();
}

// The transport's view: each sample takes what the probe tells at its
// time; KeepTransport makes the view of the end the record's and drops the
// probe, which may refer to a connection or request gone after it: a
// sample taken after the end has the record's view.
TEST(Metric, TransportProbeFeedsSamplesUntilKept) {
  metrics::Metric m;
  m.InitNew();
  int calls = 0;
  m.SetTransportProbe([&calls]() -> std::optional<network::TransportStats> {
    // The second sample must then show an unknown view; the reading of the first one is not
    // carried over to fill the gap.
    if (++calls == 2) return std::nullopt;  // the connection could not tell this once
    network::TransportStats t;
    t.rtt = std::chrono::milliseconds(calls);
    t.cwnd = 1000u * calls;
    return t;
  });
  for (int i = 0; i < 3; i++) {
    m.WriteN(100);
    m.UpdateData();
  }
  m.KeepTransport();
  // Three samples and the final reading make four calls. The second KeepTransport and the later
  // UpdateData find no probe and leave the count at 4. That UpdateData still adds a fourth
  // snapshot, because the metric was not finished, and it carries the kept rtt of 4 ms.
  EXPECT_EQ(calls, 4);
  m.KeepTransport();
  m.UpdateData();
  EXPECT_EQ(calls, 4);
  std::vector<metrics::MetricsData> series;
  auto r = m.Snapshot(&series);
  ASSERT_EQ(series.size(), 4u);
  EXPECT_EQ(series[0].Transport.rtt, 1ms);
  EXPECT_FALSE(series[1].Transport.Known());
  EXPECT_EQ(series[2].Transport.cwnd, 3000u);
  EXPECT_EQ(series[3].Transport.rtt, 4ms);
  EXPECT_EQ(r.Transport.rtt, 4ms);
  EXPECT_EQ(r.Transport.cwnd, 4000u);
  // A probe that tells nothing at the end leaves the view as it was.
  m.SetTransportProbe([] { return std::optional<network::TransportStats>(); });
  m.KeepTransport();
  EXPECT_EQ(m.Snapshot().Transport.rtt, 4ms);
}

TEST(Metric, TransportText) {
  auto view = [](std::function<void(network::TransportStats&)> fill) {
    network::TransportStats t;
    fill(t);
    return t;
  };
  // The text joins the known parts in a fixed order: congestion, rtt, cwnd, retransmits, lost
  // packets. A counter of 0 is known and printed, as in "0 lost", while one left unset is omitted.
  // The delivery rate and the bytes in flight are set in some cases to show that they do not
  // appear.
  struct Case {
    network::TransportStats t;
    std::string want;
  } cases[] = {
      {{}, ""},
      {view([](auto& t) { t.congestion = "cubic"; }), "cubic"},
      {view([](auto& t) {
         t.rtt = 41234us, t.cwnd = 1234567, t.retransmits = 37, t.deliveryRate = 1000, t.congestion = "bbr";
       }),
       "bbr, rtt 41.2 ms, cwnd 1.2 MB, 37 retransmits"},
      {view([](auto& t) { t.rtt = 35400ns, t.cwnd = 13500, t.lostPackets = 12, t.bytesInFlight = 0; }),
       "rtt 35 µs, cwnd 13.5 kB, 12 lost"},
      {view([](auto& t) { t.rtt = 1047us, t.retransmits = 1; }), "rtt 1.05 ms, 1 retransmit"},
      {view([](auto& t) { t.rtt = 1125us; }), "rtt 1.13 ms"},  // a half: up, as the report page does
      {view([](auto& t) { t.rtt = 20050us; }), "rtt 20.1 ms"},
      {view([](auto& t) { t.rtt = 9996us, t.retransmits = 0; }), "rtt 10.0 ms, 0 retransmits"},
      {view([](auto& t) { t.rtt = 999600ns; }), "rtt 1.00 ms"},
      {view([](auto& t) { t.rtt = 99960us, t.cwnd = 999; }), "rtt 100 ms, cwnd 999 B"},
      {view([](auto& t) { t.rtt = 1500ms; }), "rtt 1500 ms"},
      {view([](auto& t) { t.lostPackets = 0; }), "0 lost"},
  };
  // Round trips under 1 ms are whole microseconds, longer ones have three digits. The unit and the
  // decimals follow the rounded value: 999600 ns would round to 1000 µs and becomes 1.00 ms, and
  // 9996 µs becomes 10.0 ms, not 10.00.
  for (const auto& c : cases) EXPECT_EQ(metrics::TransportText(c.t), c.want);
}

TEST(Metric, TLSFacts) {
  metrics::Metric m;
  m.SetTLSConnectionState(0x1301, 0x0304);
  EXPECT_EQ(m.Snapshot().Cipher, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(m.Snapshot().TLSVersion, "TLS 1.3");
  // An unknown cipher number is kept as upper-case hex instead of being dropped. The version 0
  // gives an empty text and replaces the "TLS 1.3" of the call before.
  m.SetTLSConnectionState(0xfefe, 0);
  EXPECT_EQ(m.Snapshot().Cipher, "0xFEFE");
  EXPECT_EQ(m.Snapshot().TLSVersion, "");
}

// Wall-clock instants in UTC, written in the local zone of the test.
base::Time at(int64_t unixNanos) {
  base::Time t;
  t.wall = base::WallClock::time_point(
      std::chrono::duration_cast<base::WallClock::duration>(std::chrono::nanoseconds(unixNanos)));
  return t;
}

// A record as a report finds it, with its samples.
struct Kept : metrics::Record {
  std::vector<metrics::MetricsData> Series;
};

// Valid is set after fill, so a fill function cannot produce an invalid record this way. The
// samples are passed separately because Restore takes them beside the Record.
metrics::MetricPtr made(std::function<void(Kept&)> fill) {
  Kept k;
  fill(k);
  k.Valid = true;
  return metrics::Metric::Restore(k, k.Series);
}

class JSONReport : public testsupport::TimeZoneTest {
 protected:
  void SetUp() override {
    TimeZoneTest::SetUp();
    // Paris has summer time, so the report's instants fall under two offsets: those of March at
    // +01:00 and the one of July at +02:00.
    Use("Europe/Paris");
  }
};

TEST_F(JSONReport, MatchesGoldenFile) {
  metrics::Metrics results;
  results.Append(made([](Kept& m) {
    m.Command = "GET http://x/?a&b";
    m.ID = "a<b";
    m.GroupID = "g&1";
    m.BatchName = "first";
    m.TransfertStartTime = at(1709634030123456789);  // 2024-03-05T10:20:30.123456789Z
    m.ElapsedTime = 1500ms;
    m.TotalRead = 3000000;
    m.ReadStepSize = 65536;
    m.ReadCount = 46;
    m.AvgLatency = 250us;
    m.Remote = {*network::IPAddr::Parse("192.168.1.20"), 8080};
    m.Protocol = "HTTP/1.1";
    m.TLSVersion = "TLS 1.3";
    m.Cipher = "TLS_AES_128_GCM_SHA256";
    m.Loop = m.LoopMax = 1;
  }));
  results.Append(made([](Kept& m) {
    m.Command = "PUT http://[::1]/";
    m.ID = "#1.1";
    m.GroupID = "#1";
    m.Batch = 1;
    m.BatchName = "second";
    m.Instance = 1;
    m.TransfertStartTime = at(1719792000500000000);  // 2024-07-01T00:00:00.5Z
    m.ElapsedTime = 500us;
    m.TotalWrite = 1000;
    m.WriteStepSize = 262144;
    m.WriteCount = 1;
    m.Remote = {*network::IPAddr::Parse("2001:db8::1"), 443};
    m.SourceAddr = {*network::IPAddr::Parse("::ffff:10.1.2.3"), 5000};
    m.Gateway = *network::IPAddr::Parse("fe80::1%eth0");
    m.Interface = network::Interface{2, "eth0", 0};
  }));
  results.Append(made([](Kept& m) {
    m.Command = "GET http://h/";
    m.ID = m.GroupID = "c3";
    m.Batch = 1;
    m.BatchName = "second";
    m.TransfertStartTime = at(1709634030040000000);  // 2024-03-05T10:20:30.04Z
    m.Tick = 100ms;
    m.ReadStepSize = 2000;
    m.ReadCount = 3;
    metrics::MetricsData s1, s2;
    s1.TotalRead = 1000;
    s1.ElapsedTime = 100ms;
    s2.TotalRead = 3000;
    s2.ElapsedTime = 250ms;
    // The running totals leave a closing interval: 1000 bytes in 100 ms, 2000 in the next 150 ms,
    // and the 1000 up to the record's total in the last 150 ms.
    m.Series = {s1, s2};
    m.TotalRead = 4000;
    m.ElapsedTime = 400ms;
  }));
  auto text = metrics::GenerateJSONReport(&results, 100ms, "-rate 100ms get http://x/?a=1&b=<2>",
                                          "1", "18");
  ASSERT_TRUE(text.ok());
  std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/tests/metrics/testdata/report.json");
  std::stringstream golden;
  golden << in.rdbuf();
  std::string want = golden.str();
  want.pop_back();  // the file ends with a line end, the report does not
  EXPECT_EQ(*text, want);

  EXPECT_EQ(metrics::GenerateJSONReport(nullptr, 0s, "", "1", "18").error().Message(),
            "no metrics");
}

TEST_F(JSONReport, SamplesAddUpToTheStream) {
  auto m = made([](Kept& m) {
    m.TransfertStartTime = at(0);
    metrics::MetricsData a, b, c;
    a.TotalRead = 10, a.ElapsedTime = 100ms;
    b.TotalRead = 30, b.ElapsedTime = 200ms;
    c.TotalRead = 60, c.ElapsedTime = 300ms;
    m.Series = {a, b, c};
    m.TotalRead = 100;
    m.ElapsedTime = 350ms;
  });
  // Totals of 10, 30 and 60 become samples of 10, 20 and 30 bytes, and the record's 100 bytes at
  // 350 ms add a fourth of 40 bytes over 50 ms.
  auto samples = metrics::ToSamples(*m);
  ASSERT_EQ(samples.size(), 4u);
  uint64_t sum = 0;
  double time = 0;
  for (const auto& s : samples) sum += s.RxBytes, time += s.Duration;
  EXPECT_EQ(sum, 100u);
  EXPECT_DOUBLE_EQ(time, 0.35);
  EXPECT_EQ(samples[3].RxBytes, 40u);
  // A sample under 1 ms has a rate of -1, written as a number.
  m = made([](Kept& m) {
    m.TransfertStartTime = at(0);
    metrics::MetricsData first;
    first.TotalRead = 10, first.ElapsedTime = 100ms;
    m.Series = {first};
    m.ElapsedTime = 100ms + 500us;
    m.TotalRead = 11;
  });
  // The closing interval holds 1 byte in 500 µs, too short for a rate, so -1 stands in for it in
  // both the number and the text.
  samples = metrics::ToSamples(*m);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].RxBps, -1);
  EXPECT_EQ(samples[1].RxHbps, "-1 bps");
  // No snapshots: no samples at all.
  EXPECT_TRUE(metrics::ToSamples(*made([](Kept&) {})).empty());
}

TEST(Metrics, CleanupKeepsValidRecordsAndRebuildsBatchNames) {
  struct Case {
    // Names are rebuilt up to the highest batch that still has a valid record, with at least one
    // entry. With a valid record in batch 3 and names for 0 and 1, batches 0 to 2 become empty
    // because no record of theirs is left, and 3 gets the made-up name "#3".
    std::vector<std::pair<int, bool>> records;  // batch, valid
    std::vector<std::string> names;
    std::vector<std::string> want;
    size_t kept;
  } cases[] = {
      {{{0, false}, {1, false}}, {"a", "b"}, {""}, 0},
      {{{3, true}, {0, false}}, {"a", "b"}, {"", "", "", "#3"}, 1},
      {{{1, true}, {0, true}, {1, false}}, {"a", "b"}, {"a", "b"}, 2},
  };
  for (const auto& c : cases) {
    metrics::Metrics ms;
    for (auto [batch, valid] : c.records) {
      metrics::Record r;
      r.Batch = batch;
      r.Valid = valid;
      ms.Append(metrics::Metric::Restore(r));
    }
    ms.Batches = c.names;
    ms.Cleanup();
    EXPECT_EQ(ms.Batches, c.want);
    EXPECT_EQ(ms.Metrics.size(), c.kept);
  }
}

// Every writer of the record: a failed transfer's record is its success
// twin with one "error" member after the figures, before "Samples"; a
// complete or cut one (even a cut that carries an error for the logs) is
// written exactly as before.
TEST_F(JSONReport, FailedRecordCarriesItsErrorAfterItsFigures) {
  using metrics::Ending;
  base::Time start = at(1709634030123456789);
  auto record = [&](const Ending& ending) {
    auto m = made([&](Kept& m) {
      m.ID = m.GroupID = "#0";
      m.TransfertStartTime = start;
      m.ElapsedTime = 1500ms;
      m.TotalRead = 3000;
      m.Remote = {*network::IPAddr::Parse("192.168.1.20"), 80};
      metrics::MetricsData s;
      s.TotalRead = 1000, s.ElapsedTime = 1s;
      m.Series = {s};
    });
    // The end is given explicitly and equals the start plus the elapsed time set above. Endings
    // that run the clock to the end thus arrive at the same 1500 ms as a complete one, and the
    // outputs can differ in nothing but the error.
    m->Finish(ending, start.Add(1500ms));
    return m;
  };
  auto report = [](const metrics::MetricPtr& m) {
    metrics::Metrics ms;
    ms.Append(m);
    return *metrics::GenerateJSONReport(&ms, 0s, "get", "1", "18");
  };
  auto apiList = [](const metrics::MetricPtr& m) {
    metrics::Metrics ms;
    ms.Append(m);
    return *ms.MarshalJSON();
  };
  auto one = [](const metrics::MetricPtr& m) { return *metrics::MarshalJSON(*m); };
  auto serverReply = [](const metrics::MetricPtr& m) {
    base::JSONWriter w("\t");
    metrics::ToNetMetric(*m, "1234", "12345678").WriteJSON(w);
    return w.take();
  };
  const std::string refused = "Get \"http://h/<x>\": dial tcp: connection refused";
  const std::string escaped = R"(Get \"http://h/\u003cx\u003e\": dial tcp: connection refused)";
  struct Case {
    const char* name;
    std::function<std::string(const metrics::MetricPtr&)> write;
    // The indented forms need the line break and tabs of their own nesting depth after the comma,
    // three for the report file and one for the server reply; the compact ones have the comma
    // alone.
    std::string member;  // the text the error adds before "Samples"
  } cases[] = {
      {"report file", report, "\"error\": \"" + escaped + "\",\n\t\t\t"},
      {"API list", apiList, "\"error\":\"" + escaped + "\","},
      {"one record", one, "\"error\":\"" + escaped + "\","},
      {"server reply", serverReply, "\"error\": \"" + escaped + "\",\n\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string complete = c.write(record(Ending::Complete()));
    EXPECT_EQ(complete.find("\"error\""), std::string::npos) << complete;
    EXPECT_EQ(c.write(record(Ending::Cut(metrics::CutCause::PeerLimit, base::NewError("reset")))), complete);
    std::string want = complete;
    want.insert(want.find("\"Samples\""), c.member);
    EXPECT_EQ(c.write(record(Ending::Failed(base::NewError(refused)))), want);
  }
  // The API keeps every part of the address.
  EXPECT_NE(apiList(record(Ending::Complete())).find("\"remote\":\"192.168.1.20:80\""), std::string::npos);
}

// What the transport knew: members after the latency figures, before the
// error and the samples, only those known; a record without them is
// written as before. Samples carry their round trip and window.
TEST_F(JSONReport, TransportMembersWhereKnown) {
  base::Time start = at(1709634030123456789);
  auto record = [&](std::optional<network::TransportStats> t, bool failed, bool probes) {
    auto m = made([&](Kept& m) {
      m.ID = m.GroupID = "#0";
      m.TransfertStartTime = start;
      m.ElapsedTime = 1500ms;
      m.TotalRead = 3000;
      if (probes) m.IdleRTT = m.LoadedRTT = {5ms};
      metrics::MetricsData s;
      s.TotalRead = 1000, s.ElapsedTime = 1s;
      // The congestion name is set on the snapshot but is missing from sampleAdds below, so a
      // sample that wrote it would fail the comparison.
      if (t) s.Transport.rtt = 40ms, s.Transport.cwnd = 20000, s.Transport.congestion = "x";
      m.Series = {s};
      if (t) m.Transport = *t;
    });
    if (failed) m->Finish(metrics::Ending::Failed(base::NewError("reset")), start.Add(1500ms));
    return *metrics::MarshalJSON(*m);
  };
  network::TransportStats tcp, quic, early;
  tcp.rtt = 41200us, tcp.rttVar = 3us, tcp.minRTT = 40ms, tcp.cwnd = 1234567, tcp.retransmits = 37;
  tcp.deliveryRate = 93000000, tcp.congestion = "cubic";
  quic.rtt = 41200us, quic.rttVar = 3us, quic.minRTT = 40ms, quic.cwnd = 13500, quic.bytesInFlight = 0;
  quic.lostPackets = 12, quic.congestion = "bbr2";
  // No round trip is set here, so no rtt member may appear, yet the lost packet count of 0 is
  // known and must be written.
  early.cwnd = 13500, early.bytesInFlight = 1200, early.lostPackets = 0, early.congestion = "cubic";
  struct Case {
    const char* name;
    network::TransportStats t;
    std::string members;
  } cases[] = {
      {"tcp", tcp,
       R"("rtt":41200000,"rttvar":3000,"minrtt":40000000,"cwnd":1234567,"retransmits":37,)"
       R"("deliveryrate":93000000,"congestion":"cubic",)"},
      {"quic", quic,
       R"("rtt":41200000,"rttvar":3000,"minrtt":40000000,"cwnd":13500,"bytesinflight":0,"lostpackets":12,)"
       R"("congestion":"bbr2",)"},
      {"before any round trip", early, R"("cwnd":13500,"bytesinflight":1200,"lostpackets":0,"congestion":"cubic",)"},
  };
  const std::string sampleAdds = R"(,"rtt":40000000,"cwnd":20000)";
  for (bool failed : {false, true}) {
    for (bool probes : {false, true}) {
      std::string plain = record(std::nullopt, failed, probes);
      EXPECT_EQ(plain.find("\"rtt\""), std::string::npos) << plain;
      EXPECT_EQ(plain.find("\"cwnd\""), std::string::npos) << plain;
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (failed ? ", failed" : "") + (probes ? ", probes" : ""));
        std::string want = plain;
        want.insert(want.find(failed ? "\"error\"" : "\"Samples\""), c.members);
        // Both samples: the snapshot's view, and the last interval's, which
        // is the record's.
        auto first = want.find(R"("loop":0})");
        // The 8 characters of "loop":0 are skipped, so the new members land just before the
        // closing brace of the first sample. The next search starts behind them and finds the
        // second sample.
        want.insert(first + 8, sampleAdds);
        auto second = want.find(R"("loop":0})", first + 8 + sampleAdds.size());
        // The last interval has no snapshot of its own and shows the record's view. For the case
        // without a round trip just cwnd is added, here 13500.
        std::string last = (c.t.rtt > 0ns ? ",\"rtt\":" + std::to_string(c.t.rtt.count()) : std::string()) +
                           ",\"cwnd\":" + std::to_string(c.t.cwnd);
        want.insert(second + 8, last);
        EXPECT_EQ(record(c.t, failed, probes), want);
        if (probes) {
          EXPECT_LT(want.find("latencyprobes"), want.find(c.members)) << want;
        }
      }
    }
  }
}

}  // namespace

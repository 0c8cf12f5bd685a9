// What the transport knew of each transfer's connection, as the records of
// the real binary show it: every protocol, both directions, server and
// client in one process over loopback.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>

#include "peers.h"

namespace {

using namespace testsupport;

// The system's TCP congestion controller: what a socket that chose none
// runs.
std::string systemCongestion() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  in >> name;
  return name;
}

// Every protocol: the options of the server and of the client, the
// record's protocol, and the QUIC engine's own controller.
struct Protocol {
  std::string name;
  std::vector<std::string> server, client;
  std::string protocol;
  bool quic;
  std::string congestion;
  bool layer4;
};

const std::vector<Protocol>& protocols() {
  static const std::vector<Protocol> all{
      {"http/1.1", {}, {"-http1.1"}, "HTTP/1.1", false, "", false},
      {"https", {"-self"}, {"-self", "-http1.1"}, "HTTP/1.1", false, "", false},
      {"h2c", {"-h2c"}, {"-h2c"}, "HTTP/2.0", false, "", false},
      {"http/2", {"-self"}, {"-self", "-http2"}, "HTTP/2.0", false, "", false},
      {"http/3", {"-self", "-http3"}, {"-self", "-http3"}, "HTTP/3.0", true, "bbr2", false},
      {"tcp", {"-P", "tcp"}, {}, "TCP", false, "", true},
      {"tls", {"-P", "tcp", "-self"}, {"-self"}, "TCP", false, "", true},
      {"quic", {"-P", "quic"}, {"-self"}, "QUIC", true, "cubic", true},
      {"quic2", {"-P", "quic2"}, {"-self"}, "QUIC2", true, "bbr2", true},
  };
  return all;
}

bool has(const boost::json::value& r, const char* key) { return r.as_object().contains(key); }

// Every protocol, get and put: the record's round trips (loopback: well
// under 50 ms), window, controller and losses; the samples (taken while a
// schedule holds the transfer at its start, the connection open) carry
// round trips and windows too; the -verbose text row says it.
//
// Loopback loses nothing, but an upload's TCP sender may still send a
// segment again that was not lost: when it has sent everything and the
// receiving server drains its queue more slowly than a tail-loss probe
// waits (twice the sub-millisecond round trip, plus two clock ticks), the
// kernel probes with its last segment, and counts it. A download's client
// sends only its request: none there.
TEST(TransportView, EveryProtocolBothDirections) {
  const std::string tcpCongestion = systemCongestion();
  ASSERT_FALSE(tcpCongestion.empty());
  for (const auto& p : protocols()) {
    for (bool upload : {false, true}) {
      std::string name = p.name + (upload ? " put" : " get");
      SCOPED_TRACE(name);
      auto command = concat(concat({"server", "-id", "s"}, p.server), {upload ? "put" : "get"});
      command = concat(concat(command, p.client), {"-schedule", "60ms"});
      if (upload) {
        command = concat(command, {"tarvik://s/", "2M"});
      } else {
        command = concat(command, p.layer4 ? std::vector<std::string>{"-size", "2M", "tarvik://s/"}
                                           : std::vector<std::string>{"tarvik://s/2M"});
      }
      auto o = tarvik(command, {"-rate", "10ms"});
      EXPECT_EQ(o.run.status, 0);
      EXPECT_EQ(o.Failure(), "");
      ASSERT_EQ(o.results.size(), 1u) << o.run.err;
      const auto& r = o.results[0];
      EXPECT_EQ(str(r, "protocol"), p.protocol);
      EXPECT_EQ(num(r, upload ? "txbytes" : "rxbytes"), 2 * kMiB);

      EXPECT_GT(num(r, "rtt"), 0);
      EXPECT_LT(num(r, "rtt"), 50'000'000);
      EXPECT_GT(num(r, "minrtt"), 0);
      EXPECT_LE(num(r, "minrtt"), num(r, "rtt") + 4 * (has(r, "rttvar") ? num(r, "rttvar") : num(r, "rtt")));
      EXPECT_GT(num(r, "cwnd"), 0);
      if (p.quic) {
        EXPECT_EQ(num(r, "lostpackets"), 0);
        EXPECT_TRUE(has(r, "bytesinflight"));
        EXPECT_GT(num(r, "rttvar"), 0);
        EXPECT_FALSE(has(r, "retransmits"));
        EXPECT_FALSE(has(r, "deliveryrate"));
        EXPECT_EQ(str(r, "congestion"), p.congestion);
      } else {
        if (upload) {
          EXPECT_LE(num(r, "retransmits"), 10);
        } else {
          EXPECT_EQ(num(r, "retransmits"), 0);
        }
        EXPECT_FALSE(has(r, "lostpackets"));
        EXPECT_FALSE(has(r, "bytesinflight"));
        // The sender's own figures; a receiver's round trip is the
        // kernel's receiver estimate, without variation or delivery rate.
        EXPECT_EQ(has(r, "deliveryrate"), upload);
        if (upload) {
          EXPECT_GT(num(r, "deliveryrate"), 0);
          EXPECT_GT(num(r, "rttvar"), 0);
        }
        EXPECT_EQ(str(r, "congestion"), tcpCongestion);
      }

      int sampled = 0;
      for (const auto& s : r.at("Samples").as_array()) {
        if (!has(s, "rtt")) continue;
        sampled++;
        EXPECT_GT(num(s, "rtt"), 0);
        EXPECT_LT(num(s, "rtt"), 50'000'000);
        EXPECT_GT(num(s, "cwnd"), 0);
      }
      EXPECT_GE(sampled, 2) << boost::json::serialize(r);

      // -verbose (always on here) ends the text row with the clause.
      std::string loss = p.quic ? ", 0 lost" : " retransmit";
      EXPECT_TRUE(contains(str(r, "command"), ") " + str(r, "congestion") + ", rtt ")) << str(r, "command");
      EXPECT_TRUE(contains(str(r, "command"), loss)) << str(r, "command");
      EXPECT_TRUE(contains(o.run.out, str(r, "command"))) << o.run.out;
    }
  }
}

}  // namespace

namespace {

// -cc reaches every connection of every protocol: reno (no default of
// either transport) on both ends, and the record reads it back from the
// socket or the QUIC engine. An upload: the client's controller paces it.
TEST(TransportView, ChosenControllerIsTheRecords) {
  for (const auto& p : protocols()) {
    SCOPED_TRACE(p.name);
    auto command = concat(concat({"server", "-id", "s", "-cc", "reno"}, p.server), {"put", "-cc", "reno"});
    auto o = tarvik(concat(concat(command, p.client), {"tarvik://s/", "2M"}));
    EXPECT_EQ(o.Failure(), "");
    ASSERT_EQ(o.results.size(), 1u) << o.run.err;
    EXPECT_EQ(str(o.results[0], "congestion"), "reno");
    EXPECT_EQ(num(o.results[0], "txbytes"), 2 * kMiB);
  }
}

}  // namespace

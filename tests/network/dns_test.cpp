// Lookups through SetDNSServer, against a small DNS responder on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "network/network.h"

namespace network {
namespace {

// Answers A queries for the names it knows (AAAA ones with no record),
// NXDOMAIN for the others, from a UDP socket on 127.0.0.1 with a port the
// system chose. A TCP socket listens on the same port to catch any attempt
// to switch to TCP.
class FakeDNS {
 public:
  // With truncate set, replies carry the truncation flag but still hold their answer record.
  explicit FakeDNS(std::map<std::string, std::array<uint8_t, 4>> records, bool truncate = false)
      : records_(std::move(records)), truncate_(truncate) {
    // The port the system gives the UDP socket may be taken for TCP by a
    // connection of another test: then take another one.
    for (int attempt = 0; attempt < 50; attempt++) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // getsockname has replaced port 0 in sa with the port the system chose, so this bind asks
      // TCP for that same number. On failure both sockets are closed and set to -1, which makes
      // the check after the loop fail if the last attempt also fails.
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      ::close(udp_);
      ::close(tcp_);
      udp_ = tcp_ = -1;
    }
    EXPECT_GE(tcp_, 0) << "no port free for both UDP and TCP";
    EXPECT_EQ(::listen(tcp_, 4), 0);
    // The thread starts last because Serve uses udp_ and the answers at once, without a lock on
    // them.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDNS() {
    // Order matters: Serve polls udp_ until it sees the flag, so the sockets may be closed only
    // after the join. The 20 ms poll timeout bounds how long an idle thread takes to notice.
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Queries() {
    // Serve appends from its own thread, so the list is copied under the lock.
    std::lock_guard lock(mu_);
    return queries_;
  }
  bool TCPAttempted() {
    // The socket is non-blocking, so with no connection waiting this fails at once instead of
    // hanging the test. The kernel completes connections into the listen queue by itself, so an
    // attempt made earlier during a lookup still shows up here.
    int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      // The question: labels, then type and class.
      size_t at = 12;
      std::string name;
      // Each label is a length byte and its text, and a zero byte ends the name. For speed.test,
      // at goes 12, 18, 23; the zero is at 23, so the type starts at 24.
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
        at += q[at] + 1;
      }
      at += 1;
      if (at + 4 > static_cast<size_t>(n)) continue;
      uint16_t qtype = static_cast<uint16_t>(q[at] << 8 | q[at + 1]);
      at += 4;
      {
        std::lock_guard lock(mu_);
        queries_.push_back(name + (qtype == 1 ? "/A" : qtype == 28 ? "/AAAA" : "/other"));
      }
      auto it = records_.find(name);
      // The reply begins as a copy of the query's header and question, which keeps the ID the
      // client matches on. Whatever followed the question is cut off.
      std::vector<uint8_t> r(q, q + at);
      // 0x80 marks a response, 0x01 is the client's recursion-desired bit handed back, and 0x02
      // says the reply was truncated.
      r[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01) | (truncate_ ? 0x02 : 0));
      // 0x80 says recursion is available; the low bits are the result code, 3 for a name that does
      // not exist. A known name asked for AAAA gets code 0 with no answer.
      r[3] = static_cast<uint8_t>(0x80 | (it == records_.end() ? 3 : 0));
      // Clears the answer, authority and additional counts. The last matters when the query
      // carried an extra record, since those bytes were not copied.
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (it != records_.end() && qtype == 1) {
        r[7] = 1;
        // 0xc00c is a compression pointer to offset 12, the name in the question. Then come type
        // A, class IN, a lifetime of 60 seconds and the data length 4, followed by the address
        // bytes.
        const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.insert(r.end(), std::begin(answer), std::end(answer));
        r.insert(r.end(), it->second.begin(), it->second.end());
      }
      ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, std::array<uint8_t, 4>> records_;
  bool truncate_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

class DNSServerTest : public ::testing::Test {
 protected:
  // The server setting outlives a test, so without the reset a later test would ask a responder
  // that is already gone.
  void TearDown() override { ResetDNSServer(); }
};

TEST_F(DNSServerTest, LookupGoesToTheServer) {
  FakeDNS dns({{"speed.test", {127, 1, 2, 3}}});
  ASSERT_FALSE(SetDNSServer(dns.Address()));
  EXPECT_EQ(DNSServer().String(), dns.Address());

  auto r = LookupHost("speed.test");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].String(), "127.1.2.3");
  auto q = dns.Queries();
  // Searches rather than comparing the whole list, because the lookup may ask for AAAA too.
  EXPECT_NE(std::find(q.begin(), q.end(), "speed.test/A"), q.end());

  // The callers' entry points take the same road.
  auto local = InterfaceAddress("speed.test", 4);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->String(), "127.1.2.3");
  // The name exists but has only an A record, so the lookup itself succeeds and the version filter
  // then leaves nothing. That is why the message speaks of candidates and not of an unknown host.
  auto v6 = InterfaceAddress("speed.test", 6);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "no valid candidate address found for speed.test");
}

TEST_F(DNSServerTest, NoSearchDomainsAndHostsFileFirst) {
  FakeDNS dns({{"speedhost", {127, 0, 0, 9}}});
  ASSERT_FALSE(SetDNSServer(dns.Address()));
  auto r = LookupHost("speedhost");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].String(), "127.0.0.9");
  // The single-label name went out as it is, never with a search suffix.
  for (const auto& q : dns.Queries()) EXPECT_EQ(q.substr(0, q.find('/')), "speedhost");

  auto lh = LookupHost("localhost");
  ASSERT_TRUE(lh) << lh.error().Message();
  EXPECT_TRUE((*lh)[0].IsLoopback());
  for (const auto& q : dns.Queries()) EXPECT_EQ(q.find("localhost"), std::string::npos);
}

TEST_F(DNSServerTest, UnknownName) {
  FakeDNS dns({});
  ASSERT_FALSE(SetDNSServer(dns.Address()));
  auto r = LookupHost("nosuch.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lookup nosuch.test on " + dns.Address() + ": no such host");
  EXPECT_TRUE(base::IsError(r.error(), ErrNoSuchHost));

  auto local = InterfaceAddress("nosuch.test", 0);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "bad local host address: nosuch.test (lookup nosuch.test on " +
                                         dns.Address() + ": no such host)");
  // The lookup error is wrapped in a new message, yet the cause must still be found through the
  // wrapping.
  EXPECT_TRUE(base::IsError(local.error(), ErrNoSuchHost));
}

TEST_F(DNSServerTest, TruncatedAnswerStaysOnUDP) {
  FakeDNS dns({{"big.test", {127, 4, 4, 4}}}, /*truncate=*/true);
  ASSERT_FALSE(SetDNSServer(dns.Address()));
  auto r = LookupHost("big.test");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].String(), "127.4.4.4");
  EXPECT_FALSE(dns.TCPAttempted());
}

// A port that was freed can be taken by a socket of a test running beside
// this one. This one stays held by a UDP socket connected to a peer of its
// own (port 1): a datagram from anyone else finds no socket, and is refused.
TEST_F(DNSServerTest, ServerNotListening) {
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  uint16_t port = ntohs(sa.sin_port);
  sa.sin_port = htons(1);
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string where = "127.0.0.1:" + std::to_string(port);
  ASSERT_FALSE(SetDNSServer(where));
  auto r = LookupHost("speed.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lookup speed.test on " + where + ": connection refused");
  ::close(holder);
}

// Without a server the system resolver answers; localhost comes from the
// hosts file, so no query leaves the machine.
TEST_F(DNSServerTest, SystemResolverWhenUnset) {
  EXPECT_FALSE(DNSServer().IsValid());
  auto r = LookupHost("localhost");
  ASSERT_TRUE(r) << r.error().Message();
  bool found = false;
  for (const auto& a : *r) found = found || a.String() == "127.0.0.1";
  EXPECT_TRUE(found);
}

TEST_F(DNSServerTest, ParseCases) {
  struct {
    const char* text;
    const char* server;  // nullptr: the error below
    const char* err;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:53", ""},
      {"127.0.0.1:5300", "127.0.0.1:5300", ""},
      {"[::1]:5353", "[::1]:5353", ""},
      {"::1", "[::1]:53", ""},
      {"dns.example", nullptr, "ParseAddr(\"dns.example\"): unable to parse IP"},
      {"dns.example:53", nullptr, "ParseAddr(\"dns.example:53\"): unable to parse IP"},
      {"", nullptr, "ParseAddr(\"\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this reset, a failing row would still see the server set by the row before it, and
    // the IsValid check below would be wrong.
    ResetDNSServer();
    base::Error err = SetDNSServer(c.text);
    if (c.server != nullptr) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(DNSServer().String(), c.server);
    } else {
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_FALSE(DNSServer().IsValid());
    }
  }
  // A failed call leaves the earlier setting alone.
  ASSERT_FALSE(SetDNSServer("127.0.0.1:5300"));
  EXPECT_TRUE(SetDNSServer("dns.example"));
  EXPECT_EQ(DNSServer().String(), "127.0.0.1:5300");
}

}  // namespace
}  // namespace network

// The cipher probe as servers meet it: the real binary against openssl
// s_server and nginx, checked against sslscan run on the same servers, and
// against peers that close, refuse, babble or never answer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tls/tls.h"
#include "peers.h"
#include "run.h"
#include "tarvik/probe/ciphers.h"

namespace {

using testsupport::Background;
using testsupport::certPath;
using testsupport::contains;
using testsupport::count;
using testsupport::Peer;
using testsupport::RunProgram;
using testsupport::TarvikPath;

using Suites = std::map<std::string, std::vector<std::string>>;  // version name → suites in order

// Something accepts connections on host ("127.0.0.1" or "::1") and port.
bool accepting(const std::string& host, int port) {
  if (host == "127.0.0.1") {
    int fd = testsupport::tryConnect(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// openssl s_server on loopback (IPv4, or IPv6 with v6) with the localhost
// certificate and the given TLS 1.2 cipher string (none: its defaults) and
// TLS 1.3 suites; stopped at the end.
class OpenSSLServer {
 public:
  OpenSSLServer(const std::string& tls12, const std::string& tls13, std::vector<std::string> extra = {},
                bool v6 = false)
      : host_(v6 ? "::1" : "127.0.0.1") {
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
      int port = testsupport::freePort();
      std::vector<std::string> args{"s_server", "-quiet", "-accept", address(port),
                                    "-cert", certPath("localhost.pem"), "-key", certPath("localhost.key"),
                                    "-ciphersuites", tls13};
      if (!tls12.empty()) args.insert(args.end(), {"-cipher", tls12});
      args.insert(args.end(), extra.begin(), extra.end());
      proc_ = std::make_unique<Background>("openssl", args);
      for (int i = 0; i < 50 && port_ == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (accepting(host_, port)) port_ = port;
      }
      if (port_ == 0) proc_->Stop(SIGKILL);
    }
    EXPECT_NE(port_, 0) << "openssl s_server did not start: " << (proc_ ? proc_->Stderr() : "");
  }
  ~OpenSSLServer() {
    if (proc_) proc_->Stop(SIGTERM);
  }
  int port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address(int port = 0) const {
    std::string p = std::to_string(port ? port : port_);
    return host_ == "::1" ? "[::1]:" + p : host_ + ":" + p;
  }

 private:
  std::string host_;
  std::unique_ptr<Background> proc_;
  int port_ = 0;
};

// The "supports" lines of a probe by version, and the versions it said
// are not supported.
struct ProbeLines {
  Suites supported;
  std::set<std::string> unsupported;
};

ProbeLines readProbe(const std::string& out, const std::string& address) {
  ProbeLines p;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* version : {"TLS 1.2", "TLS 1.3"}) {
      std::string yes = address + " supports " + version + " ";
      if (line.rfind(yes, 0) == 0) p.supported[version].push_back(line.substr(yes.size()));
      if (line == address + " doesn't support " + version) p.unsupported.insert(version);
    }
  }
  return p;
}

std::vector<std::string> names(const std::vector<uint16_t>& ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(crypto::CipherSuiteName(id));
  return out;
}

std::string aesLine() {
  return std::string("this client has AES hardware support: ") + (tarvik::HardwareAES ? "true" : "false") + "\n";
}

// What sslscan accepts, by version, restricted to the probe's candidates
// and in IANA names; empty with why when a name cannot be compared.
struct ScanResult {
  std::map<std::string, std::set<std::string>> accepted;
  std::string unmapped;
};

ScanResult sslscan(const std::string& address) {
  // sslscan prints OpenSSL's names for TLS 1.2 suites even with
  // --iana-names: map them through the same OpenSSL.
  std::map<std::string, std::string> iana;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(all); i++) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    iana[SSL_CIPHER_get_name(c)] = SSL_CIPHER_standard_name(c);
  }
  std::set<std::string> candidates;
  for (const auto& n : names(tarvik::TLS12Candidates())) candidates.insert(n);
  for (const auto& n : names(tarvik::TLS13Candidates(true))) candidates.insert(n);

  auto run = RunProgram("sslscan", {"--no-colour", "--iana-names", "--no-fallback", "--no-renegotiation",
                                    "--no-compression", "--no-heartbleed", "--no-groups",
                                    address},
                        {.timeoutSeconds = 120});
  EXPECT_EQ(run.status, 0) << run.err;
  ScanResult r;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string status, protocol, bits, unit, name;
    if (!(words >> status >> protocol >> bits >> unit >> name)) continue;
    if (status != "Accepted" && status != "Preferred") continue;
    if (protocol != "TLSv1.2" && protocol != "TLSv1.3") continue;
    if (name.rfind("TLS_", 0) != 0) {
      auto it = iana.find(name);
      if (it == iana.end()) {
        r.unmapped = name;
        continue;
      }
      name = it->second;
    }
    if (candidates.count(name)) r.accepted[protocol == "TLSv1.2" ? "TLS 1.2" : "TLS 1.3"].insert(name);
  }
  EXPECT_FALSE(r.accepted.empty()) << "sslscan found nothing: " << run.out << run.err;
  return r;
}

// The probe's findings as sets, to hold against sslscan's.
void expectSameAsSSLScan(const ProbeLines& probe, const std::string& address) {
  auto scan = sslscan(address);
  if (!scan.unmapped.empty()) {
    GTEST_SKIP() << "sslscan named a suite no IANA name is known for (" << scan.unmapped
                 << "): the sets cannot be compared";
  }
  for (const char* version : {"TLS 1.2", "TLS 1.3"}) {
    auto it = probe.supported.find(version);
    std::set<std::string> ours;
    if (it != probe.supported.end()) ours.insert(it->second.begin(), it->second.end());
    EXPECT_EQ(ours, scan.accepted[version]) << version;
  }
}

testsupport::Outcome probe(const std::string& target) { return testsupport::tarvik({"ciphers", target}); }

TEST(CiphersPeer, OpenSSLServerWithChosenSuites) {
  // CBC-SHA suites as old servers keep them, next to the usual AEAD ones.
  OpenSSLServer server(
      "AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:@SECLEVEL=0",
      "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  ASSERT_NE(server.port(), 0);
  // By name: the hello carries it, and the certificate is not trusted.
  std::string address = "localhost:" + std::to_string(server.port());
  auto o = probe(address);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  std::vector<uint16_t> tls13;
  for (uint16_t id : tarvik::TLS13Candidates(tarvik::HardwareAES)) {
    if (id != 0x1301) tls13.push_back(id);
  }
  EXPECT_EQ(o.run.out.substr(0, aesLine().size()), aesLine());
  auto lines = readProbe(o.run.out, address);
  EXPECT_EQ(lines.supported["TLS 1.2"], names({0x002F, 0xC014, 0xC02F, 0xCCA8}));
  EXPECT_EQ(lines.supported["TLS 1.3"], names(tls13));
  EXPECT_TRUE(lines.unsupported.empty());
  EXPECT_EQ(count(o.run.out, "\n"), 1 + 4 + 2) << o.run.out;
  EXPECT_EQ(o.Records(address + " supports TLS 1.2 TLS_RSA_WITH_AES_128_CBC_SHA"), 1);
  EXPECT_EQ(o.Records(address + " supports TLS 1.3 TLS_AES_256_GCM_SHA384"), 1);
  int hardware = 0;
  for (const auto& r : o.records) hardware += r.contains("HardwareAES") && r.at("HardwareAES").is_bool();
  EXPECT_EQ(hardware, 1);
  expectSameAsSSLScan(lines, server.address());
}

// Over IPv6: the address is split without its brackets and printed with them.
TEST(CiphersPeer, OpenSSLServerWithTLS13Only) {
  OpenSSLServer server("", "TLS_AES_128_GCM_SHA256", {"-tls1_3"}, true);
  ASSERT_NE(server.port(), 0);
  std::string address = server.address();
  auto o = probe(address);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.run.out, aesLine() + address + " doesn't support TLS 1.2\n" + address +
                           " supports TLS 1.3 TLS_AES_128_GCM_SHA256\n");
  EXPECT_EQ(o.Records(address + " doesn't support TLS 1.2"), 1);
  expectSameAsSSLScan(readProbe(o.run.out, address), address);
}

TEST(CiphersPeer, Nginx) {
  testsupport::Nginx nginx(true);
  ASSERT_NE(nginx.port(), 0) << nginx.Stderr();
  std::string address = "127.0.0.1:" + std::to_string(nginx.port());
  auto o = probe("https://" + address + "/10M");
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  auto lines = readProbe(o.run.out, address);
  // nginx 1.22 speaks TLS 1.3 only when told to: what it accepts is
  // sslscan's to say.
  EXPECT_FALSE(lines.supported["TLS 1.2"].empty()) << o.run.out;
  expectSameAsSSLScan(lines, address);
}

// Suites no OpenSSL-based client of this system can offer (RC4, 3DES), from
// a server that answers one byte per write.
TEST(CiphersPeer, SuitesOpenSSLCannotOffer) {
  Peer server("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/tls_fixture.py", "choose",
                          "0005,000a,c012,1303"});
  std::string address = "127.0.0.1:" + server.portText();
  auto o = probe(address);
  ASSERT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.run.out, aesLine() + address + " supports TLS 1.2 TLS_RSA_WITH_RC4_128_SHA\n" + address +
                           " supports TLS 1.2 TLS_RSA_WITH_3DES_EDE_CBC_SHA\n" + address +
                           " supports TLS 1.2 TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA\n" + address +
                           " supports TLS 1.3 TLS_CHACHA20_POLY1305_SHA256\n");
}

// Only a ServerHello or an alert speaks of a suite. A server that closes,
// babbles, answers in plain HTTP or stays silent is said to do so, the
// probe stops after three such hellos in a row (one more for TLS 1.3), and
// the job fails; a server that refuses with alerts supports nothing.
TEST(CiphersPeer, PeersThatCloseRefuseBabbleOrStaySilent) {
  struct Case {
    const char* mode;
    std::string reason;  // empty: the alerts of a server that supports nothing
    int maxSeconds;
  } cases[] = {
      {"alert", "", 5},
      {"close", "connection closed", 5},
      {"garbage", "not a TLS answer", 5},
      {"http", "not a TLS answer", 5},
      // Four hellos of 3 s: before, 25 of them.
      {"silent", "no answer within 3s", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer server("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/tls_fixture.py", c.mode});
    std::string address = "127.0.0.1:" + server.portText();
    auto start = std::chrono::steady_clock::now();
    auto o = probe(address);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.maxSeconds));
    EXPECT_EQ(o.run.status, 0) << o.run.err;
    if (c.reason.empty()) {
      EXPECT_EQ(o.run.out,
                aesLine() + address + " doesn't support TLS 1.2\n" + address + " doesn't support TLS 1.3\n");
      EXPECT_EQ(o.Failure(), "");
      continue;
    }
    EXPECT_EQ(o.run.out, aesLine() + address + " TLS 1.2 probe failed: " + c.reason + "\n" + address +
                             " TLS 1.3 probe failed: " + c.reason + "\n");
    EXPECT_EQ(o.Failure(), "no TLS answer from " + address + ": " + c.reason);
    EXPECT_FALSE(contains(o.run.out, "doesn't support"));
  }
}

// A server that stops answering after some suites: what it chose is
// reported, then where the probe stopped and why (the streak goes on into
// TLS 1.3, which gets one hello).
TEST(CiphersPeer, ServerThatFallsSilentMidway) {
  Peer server("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/tls_fixture.py", "choose",
                          "0005,000a,1303", "2"});
  std::string address = "127.0.0.1:" + server.portText();
  auto o = probe(address);
  EXPECT_EQ(o.run.out, aesLine() + address + " supports TLS 1.2 TLS_RSA_WITH_RC4_128_SHA\n" + address +
                           " supports TLS 1.2 TLS_RSA_WITH_3DES_EDE_CBC_SHA\n" + address +
                           " TLS 1.2 probe stopped after 5 suites: no answer within 3s\n" + address +
                           " TLS 1.3 probe failed: no answer within 3s\n");
  EXPECT_EQ(o.Failure(), "");
}

// A connect that fails ends the job with its error and no result line.
TEST(CiphersPeer, ConnectFailures) {
  Peer blackhole("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/tls_fixture.py", "blackhole"});
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"127.0.0.1:" + blackhole.portText(), "i/o timeout"},
      {"127.0.0.1:" + std::to_string(testsupport::freePort()), "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto o = probe(c.address);
    EXPECT_EQ(o.run.status, 0) << o.run.err;
    EXPECT_EQ(o.run.out, aesLine());
    EXPECT_TRUE(contains(o.Failure(), "dial tcp " + c.address)) << o.run.err;
    EXPECT_TRUE(contains(o.Failure(), c.error)) << o.run.err;
  }
}

// A server that stops answering: each hello waits 3 s at most, and an
// interrupt ends the probe at once with what it found so far.
TEST(CiphersPeer, SilentServerAndInterrupt) {
  Peer server("python3", {std::string(TARVIK_SOURCE_DIR) + "/tests/peers/fixtures/tls_fixture.py", "choose",
                          "0005,000a,002f", "3"});
  std::string address = "127.0.0.1:" + server.portText();
  // Standard output joins standard error, which the test reads.
  Background run("sh", {"-c", "exec \"$0\" \"$@\" 1>&2", TarvikPath(), "-nocolor", "-debug", "ciphers", address});
  for (int i = 1; i <= 5; i++) {
    // The fourth hello gets no answer: the fifth connect comes after its time limit.
    ASSERT_NE(run.WaitForLine("dialing ...", 10), "") << i << "\n" << run.Stderr();
  }
  run.Signal(SIGINT);
  // Well before the fifth hello's own limit.
  EXPECT_GE(run.WaitExit(2), 0) << run.Stderr();
  run.WaitForLine("the rest of the output, up to its end", 5);
  auto out = run.Stderr();
  EXPECT_TRUE(contains(out, aesLine())) << out;
  auto lines = readProbe(out, address);
  EXPECT_EQ(lines.supported["TLS 1.2"], names({0x0005, 0x000A, 0x002F})) << out;
  EXPECT_TRUE(lines.unsupported.empty()) << out;
  EXPECT_EQ(lines.supported.count("TLS 1.3"), 0u) << out;
}

}  // namespace

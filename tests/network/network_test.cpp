/*
 * Checks how user-given text becomes addresses, interfaces and URLs. Splitting and parsing are
 * tested on tables of input against exact results and messages. The address choice is tested in
 * its stages, version filter, ordering and host resolution, and then as a whole through
 * InterfaceAddress. The interface tests run against the machine's real interfaces, so they rely on
 * a loopback named lo and adapt to whether IPv6 is present or an interface is down.
 */
#include "network/network.h"

#include <net/if.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace network {
namespace {

std::vector<std::string> texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

std::vector<IPAddr> addrs(std::initializer_list<const char*> list) {
  std::vector<IPAddr> out;
  for (const char* s : list) out.push_back(*IPAddr::Parse(s));
  return out;
}

// Linux offers this proc entry only when its IPv6 support is active; the loopback tests use it to
// decide whether ::1 is expected.
bool hasIPv6() {
  struct stat st;
  return ::stat("/proc/net/if_inet6", &st) == 0;
}

TEST(IPVersionTest, Texts) {
  struct {
    int v;
    const char* str;
    const char* num;
    bool valid;
  } cases[] = {
      {0, "", "", true},   {4, "IPv4", "4", true},    {6, "IPv6", "6", true},
      {-1, "invalid", "invalid", false}, {5, "", "", false}, {-2, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    // The int converts without a check, so an unknown version such as 5 is kept as it is and
    // reported by IsValid. Only -1 has the text "invalid"; 5 and -2 print as empty.
    IPVersion v = c.v;
    EXPECT_EQ(v.String(), c.str);
    EXPECT_EQ(v.NumericString(), c.num);
    EXPECT_EQ(v.IsValid(), c.valid);
    EXPECT_EQ(static_cast<int>(v), c.v);
  }
}

TEST(ParseAddressWithOptionnalPortTest, Cases) {
  struct {
    const char* text;
    const char* host;
    uint16_t port;
    const char* err;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", 0, ""},
      {"10.0.0.1:5000", "10.0.0.1", 5000, ""},
      {":5000", "", 5000, ""},
      {"10.0.0.1:", "10.0.0.1", 0, ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"fe80::1", "fe80::1", 0, ""},
      {"[::1]", "::1", 0, ""},
      {"eth0", "eth0", 0, ""},
      {"", "", 0, ""},
      {"10.0.0.1:http", "10.0.0.1", 0, "strconv.ParseUint: parsing \"http\": invalid syntax"},
      {"10.0.0.1:-1", "10.0.0.1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"host:65536", "host", 0, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"host:99999999999999999999", "host", 0,
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseAddressWithOptionnalPort(c.text);
    // The host is filled in even when the port is bad: host:65536 gives "host", port 0 and a range
    // error. A caller has to look at err, since port 0 also stands for no port given.
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.err.Message(), c.err);
  }
}

TEST(SplitHostPortTest, Errors) {
  struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"host", "address host: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  // Stricter than the optional-port parser above: a missing port is an error here, so "host" and
  // "[::1]" fail although that parser takes both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SplitHostPort(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  auto ok = SplitHostPort("[fe80::1%eth0]:443");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "fe80::1%eth0");
  EXPECT_EQ(ok->second, "443");
}

TEST(FilterAddressesTest, Versions) {
  auto list = addrs({"1.2.3.4", "::1", "::ffff:5.6.7.8", "fe80::1%eth0", "10.0.0.1"});
  // Version 0 means no preference and keeps the list whole. A mapped address counts as IPv4 below,
  // and a version that is neither 4 nor 6 matches nothing.
  EXPECT_EQ(texts(FilterAddresses(list, 0)), texts(list));
  EXPECT_EQ(texts(FilterAddresses(list, 4)),
            (std::vector<std::string>{"1.2.3.4", "::ffff:5.6.7.8", "10.0.0.1"}));
  EXPECT_EQ(texts(FilterAddresses(list, 6)), (std::vector<std::string>{"::1", "fe80::1%eth0"}));
  EXPECT_TRUE(FilterAddresses(list, 5).empty());
  EXPECT_TRUE(FilterAddresses(list, -1).empty());
}

TEST(OrderInterfaceAddressesTest, GlobalThenLinkLocal) {
  auto ordered = OrderInterfaceAddresses(
      addrs({"fe80::1", "10.0.0.1", "2001:db8::1", "169.254.1.1", "fe80::2", "fd00::1",
             "169.254.2.2", "192.168.1.1"}),
      "eth0");
  // Global addresses come first, IPv6 before IPv4, then link-local ones in the same family order.
  // The IPv6 link-local addresses gain the interface as their zone, without which they are
  // ambiguous, and appear here in reverse of their input order; the other groups keep theirs.
  EXPECT_EQ(texts(ordered), (std::vector<std::string>{"2001:db8::1", "fd00::1", "10.0.0.1",
                                                       "192.168.1.1", "fe80::2%eth0",
                                                       "fe80::1%eth0", "169.254.1.1",
                                                       "169.254.2.2"}));
}

TEST(ResolveHostAddressTest, Literals) {
  auto zoned = ResolveHostAddress("fe80::1%eth0");
  ASSERT_TRUE(zoned) << zoned.error().Message();
  EXPECT_EQ(texts(*zoned), std::vector<std::string>{"fe80::1%eth0"});

  auto plain = ResolveHostAddress("10.0.0.1");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(texts(*plain), std::vector<std::string>{"10.0.0.1"});

  // Text with a percent sign must be an address with a zone; it is not tried as an interface or
  // host name.
  for (const char* bad : {"name%eth0", "%eth0", "1.2.3.4.5%eth0"}) {
    SCOPED_TRACE(bad);
    auto r = ResolveHostAddress(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bad IP format");
  }
}

TEST(ResolveInterfaceHostAddressTest, Loopback) {
  auto r = ResolveInterfaceHostAddress("lo");
  ASSERT_TRUE(r) << r.error().Message();
  if (hasIPv6()) {
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"::1", "127.0.0.1"}));
  } else {
    EXPECT_EQ(texts(*r), std::vector<std::string>{"127.0.0.1"});
  }
}

TEST(InterfaceAddressTest, Choices) {
  // An empty name is a success with an invalid address, so callers must test IsValid as well as
  // the error.
  auto none = InterfaceAddress("", 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsValid());

  auto v4 = InterfaceAddress("lo", 4);
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(v4->String(), "127.0.0.1");

  if (hasIPv6()) {
    // With no version asked for, the first address in the resolved order wins, which on lo is ::1
    // ahead of 127.0.0.1.
    auto any = InterfaceAddress("lo", 0);
    ASSERT_TRUE(any) << any.error().Message();
    EXPECT_EQ(any->String(), "::1");
  }

  auto literal = InterfaceAddress("127.0.0.1", 0);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->String(), "127.0.0.1");
}

TEST(InterfaceAddressTest, Errors) {
  // The literal parses well but is dropped by the version filter, which gives a different error
  // from text that does not resolve at all.
  auto wrongVersion = InterfaceAddress("127.0.0.1", 6);
  ASSERT_FALSE(wrongVersion);
  EXPECT_EQ(wrongVersion.error().Message(), "no valid candidate address found for 127.0.0.1");

  auto badZone = InterfaceAddress("host%eth0", 0);
  ASSERT_FALSE(badZone);
  EXPECT_EQ(badZone.error().Message(), "bad local host address: host%eth0 (bad IP format)");
}

TEST(InterfaceAddressTest, DownInterface) {
  auto all = GetNetInterfaces();
  ASSERT_TRUE(all) << all.error().Message();
  const Interface* down = nullptr;
  for (const auto& i : *all) {
    // Points into all, which stays alive and unchanged to the end of the test. If several
    // interfaces are down, the last one is used.
    if ((i.Flags & IFF_UP) == 0) down = &i;
  }
  if (down == nullptr) GTEST_SKIP() << "no interface is down here";
  auto r = InterfaceAddress(down->Name, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad local host address: " + down->Name +
                                     " (interface is down: " + down->Name + ")");
}

TEST(GetNetInterfacesTest, ByName) {
  auto all = GetNetInterfaces();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_FALSE(all->empty());

  auto lo = GetNetInterfaces({"lo"});
  ASSERT_TRUE(lo) << lo.error().Message();
  ASSERT_EQ(lo->size(), 1u);
  EXPECT_EQ((*lo)[0].Name, "lo");
  EXPECT_EQ((*lo)[0].Index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE((*lo)[0].Flags & IFF_LOOPBACK);

  // The order given, not the system's.
  std::vector<std::string> reversed;
  for (auto it = all->rbegin(); it != all->rend(); ++it) reversed.push_back(it->Name);
  auto back = GetNetInterfaces(reversed);
  ASSERT_TRUE(back);
  // Reversing the system's list shows that results follow the request, and compares whole
  // Interface values, not just names.
  EXPECT_EQ(*back, std::vector<Interface>(all->rbegin(), all->rend()));

  // One unknown name fails the whole call, even though lo was found.
  auto missing = GetNetInterfaces({"lo", "nope0"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "interface \"nope0\" not found");
}

// The default scheme is added only where the text has none of its own. It cannot be decided by a
// colon alone: example.com:443 would otherwise read as a scheme example.com with the path 443.
TEST(ParseURLTest, DefaultScheme) {
  struct {
    const char* text;
    const char* want;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:443", "https://example.com:443", "example.com", "443"},
      {"localhost", "https://localhost", "localhost", ""},
      {"1.2.3.4:8443/x", "https://1.2.3.4:8443/x", "1.2.3.4", "8443"},
      {"[::1]:443", "https://[::1]:443", "[::1]", "443"},
      {"http://a.example/c?d=1", "http://a.example/c?d=1", "a.example", ""},
      {"tcp://10.0.0.1:6666", "tcp://10.0.0.1:6666", "10.0.0.1", "6666"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text, "https");
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(std::string(u->buffer()), c.want);
    EXPECT_EQ(std::string(u->encoded_host()), c.host);
    EXPECT_EQ(std::string(u->port()), c.port);
  }
  auto bad = ParseURL("a b", "https");
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(bad.error().Message().rfind("parse \"https://a b\": ", 0), 0u) << bad.error().Message();
}

TEST(ParseAddrTest, Errors) {
  EXPECT_EQ(ParseAddr("dns.example").error().Message(),
            "ParseAddr(\"dns.example\"): unable to parse IP");
  struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"1.2.3.4", "invalid ip:port \"1.2.3.4\", not an ip:port"},
      {":53", "invalid ip:port \":53\", no IP"},
      {"1.2.3.4:", "invalid ip:port \"1.2.3.4:\", no port"},
      {"[::1:53", "invalid ip:port \"[::1:53\", missing ]"},
      {"1.2.3.4:x", "invalid port \"x\" parsing \"1.2.3.4:x\""},
      {"[1.2.3.4]:53",
       "invalid ip:port \"[1.2.3.4]:53\", square brackets can only be used with IPv6 addresses"},
      {"::1:53", "invalid ip:port \"::1:53\", IPv6 addresses must be surrounded by square brackets"},
      {"host:53", "ParseAddr(\"host\"): unable to parse IP"},
  };
  // ::1:53 must be refused rather than split at its last colon, because the whole text is also a
  // valid IPv6 address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseAddrPort(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace network

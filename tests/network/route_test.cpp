/*
 * Checks route lookup against the loopback interface, so no outside network is needed. A lookup
 * reports failure in the Err of the Route it returns, so the tests check Err before they use
 * Iface.
 */
#include <net/if.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "network/network.h"

namespace network {
namespace {

TEST(GetRouteTest, LoopbackIPv4) {
  Route r = GetRoute("127.0.0.1");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_TRUE(r.Iface.has_value());
  EXPECT_EQ(r.Iface->Name, "lo");
  // The index is whatever the running kernel assigned, so it is asked for, not hard-coded.
  EXPECT_EQ(r.Iface->Index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE(r.Iface->Flags & IFF_UP);
  EXPECT_TRUE(r.Iface->Flags & IFF_LOOPBACK);
  EXPECT_FALSE(r.Gateway.IsValid());
  EXPECT_EQ(r.PreferredSrc.String(), "127.0.0.1");
  EXPECT_EQ(r.PreferredSrc.size, 4);
}

TEST(GetRouteTest, FromAddrPort) {
  struct stat st;
  bool v6 = ::stat("/proc/net/if_inet6", &st) == 0;
  for (const char* hostport : {"127.0.0.1:80", "[::ffff:127.0.0.1]:80", "[::1]:443"}) {
    SCOPED_TRACE(hostport);
    // Only the pure IPv6 address is skipped; the IPv4-mapped one must resolve through lo even
    // without IPv6.
    if (!v6 && std::string_view(hostport) == "[::1]:443") continue;
    Route r = GetRouteFromAddrPort(hostport);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_TRUE(r.Iface.has_value());
    EXPECT_EQ(r.Iface->Name, "lo");
    EXPECT_FALSE(r.Gateway.IsValid());
  }
}

TEST(GetRouteTest, Errors) {
  Route bad = GetRoute("not-an-ip");
  EXPECT_EQ(bad.Err.Message(), "parse destination ip error: ParseAddr(\"not-an-ip\"): unable to parse IP");
  EXPECT_FALSE(bad.Iface.has_value());

  Route noPort = GetRouteFromAddrPort("127.0.0.1");
  EXPECT_EQ(noPort.Err.Message(),
            "split host port error: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(noPort.Iface.has_value());

  // The split succeeds here, giving "localhost" and "80"; the error comes from the next step,
  // which takes literal addresses and resolves no names.
  Route badHost = GetRouteFromAddrPort("localhost:80");
  EXPECT_EQ(badHost.Err.Message(),
            "parse destination ip error: ParseAddr(\"localhost\"): unable to parse IP");
}

}  // namespace
}  // namespace network

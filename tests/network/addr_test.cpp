/*
 * Checks the address value types: text goes through IPAddr::Parse, and the result is judged by its
 * printed form, its byte count and its family tests. An IPv4 address has two forms here, 4 bytes
 * or mapped into 16, and the tests pin down where the two behave alike and where they differ.
 * AddrPort is then built from parsed addresses to check how the form decides the brackets in its
 * text.
 */
#include "network/addr.h"

#include <gtest/gtest.h>

namespace network {
namespace {

struct ParseCase {
  const char* text;
  const char* printed;  // nullptr: not an address
  uint8_t size;
  bool is4;
};

TEST(IPAddrTest, ParseAndPrint) {
  const ParseCase cases[] = {
      {"1.2.3.4", "1.2.3.4", 4, true},
      {"0.0.0.0", "0.0.0.0", 4, true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 16, true},
      {"::ffff:102:304", "::ffff:1.2.3.4", 16, true},
      {"2001:0DB8:0000::0001", "2001:db8::1", 16, false},
      {"::", "::", 16, false},
      {"::1", "::1", 16, false},
      {"1::", "1::", 16, false},
      // One zero group stays "0"; of two equal runs the first is compressed;
      // a longer later run wins.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16, false},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", 16, false},
      {"fe80::1%eth0", "fe80::1%eth0", 16, false},
      {"", nullptr, 0, false},
      {"1.2.3", nullptr, 0, false},
      {"01.2.3.4", nullptr, 0, false},
      {"256.1.1.1", nullptr, 0, false},
      {"1.2.3.4%eth0", nullptr, 0, false},
      {"fe80::1%", nullptr, 0, false},
      {"[::1]", nullptr, 0, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0, false},
      {"example.com", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddr::Parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    // ASSERT leaves the whole test, so ip is not dereferenced when empty; rows after a failed one
    // do not run. The printed form is canonical: in ::ffff:102:304 the groups 0x0102 and 0x0304
    // come back as 1.2 and 3.4.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), c.printed);
    EXPECT_EQ(ip->size, c.size);
    EXPECT_EQ(ip->Is4(), c.is4);
    EXPECT_EQ(ip->Is6(), !c.is4);
  }
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(IPAddrTest, Forms) {
  IPAddr v4 = IPAddr::From4({10, 1, 2, 3});
  IPAddr mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_EQ(v4.As16(), mapped.bytes);
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_FALSE(v4 == mapped);  // same address, different forms
  EXPECT_EQ(*IPAddr::Parse("10.1.2.3"), v4);
  // The zone is passed apart from the 16 bytes and must give the same value as the text form with
  // %lo.
  EXPECT_EQ(IPAddr::From16(IPAddr::Parse("fe80::1")->bytes, "lo"), *IPAddr::Parse("fe80::1%lo"));
}

// The link-local rows sit at the edge of fe80::/10: febf is the last first group inside it, fec0
// the first one past it. Mapped addresses are classed by their embedded IPv4 part.
TEST(IPAddrTest, Classes) {
  struct {
    const char* text;
    bool linkLocal, loopback;
  } cases[] = {
      {"169.254.10.1", true, false}, {"::ffff:169.254.0.1", true, false},
      {"fe80::1", true, false},      {"febf::1", true, false},
      {"fec0::1", false, false},     {"10.0.0.1", false, false},
      {"127.0.0.1", false, true},    {"127.255.0.9", false, true},
      {"::1", false, true},          {"::2", false, false},
      {"::ffff:127.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddr::Parse(c.text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
  }
}

TEST(AddrPortTest, String) {
  EXPECT_EQ((AddrPort{*IPAddr::Parse("1.2.3.4"), 80}).String(), "1.2.3.4:80");
  EXPECT_EQ((AddrPort{*IPAddr::Parse("::1"), 80}).String(), "[::1]:80");
  EXPECT_EQ((AddrPort{*IPAddr::Parse("fe80::1%eth0"), 443}).String(), "[fe80::1%eth0]:443");
  // Brackets follow the 16-byte form, not Is4, which is true for a mapped address as well.
  EXPECT_EQ((AddrPort{*IPAddr::Parse("::ffff:1.2.3.4"), 8}).String(), "[::ffff:1.2.3.4]:8");
  EXPECT_EQ(AddrPort{}.String(), "invalid AddrPort");
}

}  // namespace
}  // namespace network

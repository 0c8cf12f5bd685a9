/*
 * Checks how IP addresses are masked for display, through table-driven calls that compare exact
 * text. The two selector strings name the groups that stay readable, counted from 1: octets for
 * IPv4, 16-bit groups for IPv6. One set of cases passes raw address bytes, the other a parsed
 * address that may carry a zone.
 */
#include "anonymize/anonymize.h"

#include <gtest/gtest.h>

#include <vector>

namespace anonymize {
namespace {

// Cuts the parsed array to the address's own size, so the masking sees only the bytes that belong
// to it. The text must be a valid address.
std::vector<uint8_t> bytesOf(const char* text) {
  auto ip = network::IPAddr::Parse(text);
  EXPECT_TRUE(ip) << text;
  return std::vector<uint8_t>(ip->bytes.begin(), ip->bytes.begin() + ip->size);
}

// Digit order does not matter: "43" keeps octets 3 and 4, giving xxx.xxx.1.20. For 2001:db8::1
// with "18", groups 1 and 8 stay, db8 is masked, and the zero run remains "::" instead of turning
// into masked groups.
TEST(AnonymizeIPTest, Formats) {
  struct {
    const char* ip;
    const char* v4;
    const char* v6;
    const char* want;
  } cases[] = {
      {"192.168.1.20", "1", "18", "192.xxx.xxx.xxx"},
      {"192.168.1.20", "14", "18", "192.xxx.xxx.20"},
      {"192.168.1.20", "", "18", "xxx.xxx.xxx.xxx"},
      {"192.168.1.20", "1234", "", "192.168.1.20"},
      {"192.168.1.20", "43", "", "xxx.xxx.1.20"},
      // IPv6-mapped addresses are IPv4 addresses.
      {"::ffff:192.168.1.20", "1", "", "192.xxx.xxx.xxx"},
      {"2001:db8::1", "1", "18", "2001:xxxx::1"},
      {"2001:db8::1", "", "12345678", "2001:db8::1"},
      {"2001:db8::1", "", "", "xxxx:xxxx::xxxx"},
      {"::1", "", "18", "::1"},
      {"::1", "", "1", "::xxxx"},
      {"::", "", "", "::"},
      {"fe80::", "", "1", "fe80::"},
      // A single zero group is printed, never compressed.
      {"2001:db8:0:1:1:1:1:1", "", "12345678", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:1:1:1:1:1", "", "18", "2001:xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:1"},
      // The run is chosen on the real address: the first of equal runs, or
      // the longest.
      {"2001:0:0:1:0:0:1:1", "", "12345678", "2001::1:0:0:1:1"},
      {"2001:0:0:1:0:0:1:1", "", "1", "2001::xxxx:xxxx:xxxx:xxxx:xxxx"},
      {"1:0:0:1:0:0:0:1", "", "18", "1:xxxx:xxxx:xxxx::1"},
      {"2001:DB8:ABCD:12::FFFF", "", "123", "2001:db8:abcd:xxxx::xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.v4 + "/" + c.v6);
    EXPECT_EQ(AnonymizeIP(bytesOf(c.ip), c.v4, c.v6), c.want);
  }
}

// A byte count that fits no address form is dumped as "?" plus hex, even when the selectors keep
// every group.
TEST(AnonymizeIPTest, OddLengths) {
  EXPECT_EQ(AnonymizeIP({}, "1", "18"), "<nil>");
  const std::vector<uint8_t> three = {0x01, 0xab, 0x02};
  EXPECT_EQ(AnonymizeIP(three, "1234", "12345678"), "?01ab02");
}

// The zone survives whatever is masked: with "18", abcd is group 7 and is hidden, while %eth0
// stays.
TEST(AnonymizeNetIPTest, ZonesAndForms) {
  struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"fe80::abcd:1%eth0", "fe80::xxxx:1%eth0"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.1.2.3", "10.xxx.xxx.xxx"},
      {"10.1.2.3", "10.xxx.xxx.xxx"},
      {"2001:db8::2", "2001:xxxx::2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(AnonymizeNetIP(*network::IPAddr::Parse(c.ip), "1", "18"), c.want);
  }
  EXPECT_EQ(AnonymizeNetIP(network::IPAddr{}, "1", "18"), "<nil>");
  EXPECT_EQ(AnonymizeNetIP(*network::IPAddr::Parse("fe80::1%eth0"), "1234", "12345678"),
            "fe80::1%eth0");
}

}  // namespace
}  // namespace anonymize

/*
 * Checks the ciphers command from its words down to the facts its job is built on. The fixture
 * parses words into a job list and captures what is printed, so a test can compare the queued job,
 * the words handed back and the usage text. The job tests skip the parser: they set Target by hand
 * and then call Init, which derives host, port and address from it. The last tests pin the order
 * of the candidate suites and the reading of AES support from CPU description text.
 */
#include "tarvik/probe/ciphers.h"

#include <gtest/gtest.h>

#include "base/flags.h"
#include "tls/tls.h"

namespace {

using namespace std::chrono_literals;
using tarvik::Args;

class CiphersCmd : public ::testing::Test {
 protected:
  // AddBatch returns an error that converts to false on success, hence the ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(list.AddBatch(std::make_shared<tarvik::Batch>())); }
  base::Result<Args> parse(const Args& args) { return tarvik::CmdCiphersParse("ciphers", args, list, &out); }
  // Null unless the list holds exactly one job and it is a JobCiphers, so ASSERT_TRUE(job())
  // checks count and type together.
  std::shared_ptr<tarvik::JobCiphers> job() const {
    return list.Jobs.size() == 1 ? std::dynamic_pointer_cast<tarvik::JobCiphers>(list.Jobs.begin()->second)
                                 : nullptr;
  }

  tarvik::JobList list;
  base::StringWriter out;
};

// Compared byte for byte, tabs included, so a change of wording in the command must be made here
// too.
const char* const kUsage =
    "Usage of ciphers:   ciphers hostname[:port]\n"
    "argument is a hostname or an ip address with an optionnal port\n"
    "if no port number is specified, 443 will be used\n"
    "\nAvailable options:\n"
    "  -w uint\n"
    "    \tdelay in seconds to wait before starting the command\n"
    "\n";

TEST_F(CiphersCmd, TakesOneTargetAndLeavesTheRest) {
  // The option takes "2" as its value, the next word is the target, and parsing stops there: the
  // last three words come back untouched for another command.
  auto rest = parse({"-w", "2", "example.com:8443", "then", "get", "x"});
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(*rest, (Args{"then", "get", "x"}));
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->Target, "example.com:8443");
  EXPECT_EQ(job()->Delay, 2u);
  EXPECT_FALSE(job()->IsInfinite());
  EXPECT_EQ(out.str(), "");
}

TEST_F(CiphersCmd, MissingTargetPrintsTheUsage) {
  auto rest = parse({"-w", "1"});
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().Message(), "missing target");
  EXPECT_EQ(out.str(), kUsage);
  EXPECT_TRUE(list.Jobs.empty());
}

TEST_F(CiphersCmd, BadDelayIsAnOptionError) {
  auto rest = parse({"-w", "-1", "host"});
  ASSERT_FALSE(rest.ok());
  // The usage is searched for rather than compared, since an option error may print more than the
  // usage.
  EXPECT_NE(out.str().find(kUsage), std::string::npos) << out.str();
  EXPECT_TRUE(list.Jobs.empty());
}

TEST(JobCiphers, InitSplitsTheTarget) {
  struct Case {
    std::string target, host, port, address;
  };
  const Case cases[] = {
      {"example.com", "example.com", "443", "example.com:443"},
      {"example.com:8443", "example.com", "8443", "example.com:8443"},
      {"https://example.com:8443/some/path?q=1", "example.com", "8443", "example.com:8443"},
      {"http://example.com/", "example.com", "443", "example.com:443"},
      {"127.0.0.1", "127.0.0.1", "443", "127.0.0.1:443"},
      {"[::1]:8443", "::1", "8443", "[::1]:8443"},
      {"[2001:db8::1]", "2001:db8::1", "443", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    tarvik::JobCiphers job;
    job.Target = c.target;
    ASSERT_FALSE(job.Init({})) << c.target;
    EXPECT_EQ(job.host(), c.host) << c.target;
    EXPECT_EQ(job.port(), c.port) << c.target;
    EXPECT_EQ(job.address(), c.address) << c.target;
    EXPECT_EQ(job.Timeout, 3s);
  }
}

TEST(JobCiphers, InitRefusesWhatIsNoHost) {
  // A space inside the host, a port with no host before it, and a bracket that is never closed.
  for (std::string target : {"exa mple.com", "https://:443", "[::1"}) {
    tarvik::JobCiphers job;
    job.Target = target;
    EXPECT_TRUE(job.Init({})) << target;
  }
}

TEST(JobCiphers, Descriptions) {
  tarvik::JobCiphers job;
  job.Target = "[::1]:8443";
  job.Delay = 4;
  ASSERT_FALSE(job.Init({}));
  EXPECT_EQ(job.GetTarget(), "ciphers [::1]:8443");
  // The bare IPv6 host is shown without brackets here, set off from the port by a semicolon, while
  // PrintString joins the two with a colon.
  EXPECT_EQ(job.GoString(), "ciphers {Target: [::1]:8443 (::1;8443), delay: 4, timeout:3s}");
  EXPECT_EQ(job.PrintString(true, true), "ciphers [::1]:8443 (::1:8443)");
}

TEST(JobCiphers, CandidatesHaveStandardNames) {
  ASSERT_EQ(tarvik::TLS12Candidates().size(), 22u);
  EXPECT_EQ(crypto::CipherSuiteName(tarvik::TLS12Candidates().front()), "TLS_RSA_WITH_RC4_128_SHA");
  EXPECT_EQ(crypto::CipherSuiteName(tarvik::TLS12Candidates().back()),
            "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  // A name that begins with 0x is taken to mean an id without a standard name.
  for (uint16_t id : tarvik::TLS12Candidates()) EXPECT_NE(crypto::CipherSuiteName(id).substr(0, 2), "0x") << id;
  EXPECT_EQ(tarvik::TLS13Candidates(true), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
  // The flag changes the order only: with false, 0x1303 moves from last to first and the other two
  // keep their order.
  EXPECT_EQ(tarvik::TLS13Candidates(false), (std::vector<uint16_t>{0x1303, 0x1301, 0x1302}));
}

TEST(HardwareAES, FromCPUInfo) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  };
  // Both AES and carry-less multiplication are required: aes with pclmulqdq, or aes with pmull.
  // Words must match whole, so aesni_fake does not count as aes, and a "vmx flags" line is not
  // read as the flags line.
  const Case cases[] = {
      {"x86-64", "processor\t: 0\nflags\t\t: fpu sse2 pclmulqdq ssse3 aes avx\nbugs\t\t: spectre\n", true},
      {"x86-64 without clmul", "flags\t\t: fpu sse2 ssse3 aes avx\n", false},
      {"x86-64 without aes", "flags\t\t: fpu pclmulqdq aesni_fake\n", false},
      {"vmx flags ignored", "vmx flags\t: aes pclmulqdq\nflags\t\t: fpu\n", false},
      {"arm64", "processor\t: 0\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n", true},
      {"arm64 without pmull", "Features\t: fp asimd aes sha1\n", false},
      {"mips", "system type\t\t: MediaTek MT7621\ncpu model\t\t: MIPS 1004Kc V2.15\nASEs implemented\t: mips16 dsp mt\n",
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvik::HardwareAESFromCPUInfo(c.text), c.want) << c.name;
}

}  // namespace

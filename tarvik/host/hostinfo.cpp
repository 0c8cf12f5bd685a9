/*
 * Collects facts about the machine from /proc, /etc and system calls, and converts them to JSON.
 * The file readers return an empty string when a file or key is absent, so one unreadable fact
 * does not stop the gathering. Nothing is cached: a new load reads the sources again. The JSON
 * step writes the text first and parses it back, so text and map hold the same keys.
 */
#include "tarvik/host/hostinfo.h"

#include <boost/json/parse.hpp>
#include <fstream>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include "base/json.h"

namespace tarvik {

namespace {

std::string trim(std::string s) {
  // Strips quotes as well as white space, at the ends only. With nothing left, b is npos, and
  // substr would throw without the check below.
  size_t b = s.find_first_not_of(" \t\r\n\"'");
  size_t e = s.find_last_not_of(" \t\r\n\"'");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is padded with tabs before the colon, so it must be trimmed to compare equal.
    std::string key = trim(line.substr(0, colon));
    // "model name" on x86 and arm, "cpu model" on mips
    if (key == "model name" || key == "cpu model") return trim(line.substr(colon + 1));
  }
  return {};
}

// Distribution name and version from os-release; Debian keeps its point
// release in /etc/debian_version.
std::string osName() {
  std::ifstream in("/etc/os-release");
  std::string line, id, version;
  while (std::getline(in, line)) {
    // rfind at position 0 tests for a prefix, so "VERSION_ID=" and "ID_LIKE=" lines do not pass as
    // "ID=".
    if (line.rfind("ID=", 0) == 0) id = trim(line.substr(3));
    if (line.rfind("VERSION_ID=", 0) == 0) version = trim(line.substr(11));
  }
  if (id == "debian") {
    std::ifstream dv("/etc/debian_version");
    std::string v;
    // A missing or blank file keeps the VERSION_ID found above.
    if (std::getline(dv, v) && !trim(v).empty()) version = trim(v);
  }
  if (id.empty()) return {};
  return version.empty() ? id : id + " " + version;
}

}  // namespace

// Fixed at compile time: a 32-bit x86 build reports "386" even on a 64-bit kernel.
const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__mips64)
  // Tested before plain __mips__, which 64-bit builds define too.
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "mips64le" : "mips64";
#elif defined(__mips__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "mipsle" : "mips";
#elif defined(__riscv)
  return "riscv64";
#elif defined(__powerpc64__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "ppc64le" : "ppc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

machineInfo loadMachInfo() {
  machineInfo m;
  m.Arch = BuildArch();
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the fallback may itself give 0 when the count is unknown.
  m.NumCPU = n > 0 ? static_cast<int>(n) : static_cast<int>(std::thread::hardware_concurrency());
  m.CPUModel = cpuModel();
  char host[256] = {};
  // The last byte is held back and stays zero, so a truncated name is still terminated.
  if (gethostname(host, sizeof host - 1) == 0) m.Hostname = host;
  struct utsname u;
  if (uname(&u) == 0) {
    std::string sys = u.sysname;
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : sys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.Platform = sys;
  }
  m.OS = osName();
  struct sysinfo si;
  // totalram counts units of mem_unit bytes. Widening first keeps the product from wrapping where
  // long has 32 bits: 2,097,152 units of 4,096 make 8 GiB.
  if (sysinfo(&si) == 0) m.TotalMem = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  m.Time = base::WallClock::now();
  return m;
}

base::Result<std::string> StructToJSON(const machineInfo& info, JSONMap& m) {
  base::JSONWriter w("  ");
  w.BeginObject();
  w.Key("arch").String(info.Arch);
  w.Key("numcpu").Int(info.NumCPU);
  w.Key("cpumodel").String(info.CPUModel);
  w.Key("hostname").String(info.Hostname);
  w.Key("platform").String(info.Platform);
  w.Key("os").String(info.OS);
  w.Key("totalmem").Uint(info.TotalMem);
  w.Key("time").Time(info.Time);
  w.EndObject();
  std::string text = w.take();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return base::Errorf("StructToJSON: %s", ec.message().c_str());
  // Existing keys in m are overwritten and others kept; a failed parse returns before m is
  // touched.
  for (const auto& kv : v.as_object()) m[std::string(kv.key())] = kv.value();
  return text;
}

}  // namespace tarvik

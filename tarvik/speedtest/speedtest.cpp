/*
 * Holds the decisions behind the speed-test server's replies, apart from any socket. RouteRoot
 * chooses an action from method and path; for a download, MatchDownloadPath splits the path and
 * PlanDownload combines it with the query into size, chunk size and content type. Refusals travel
 * as errors that carry an HTTP status, and ReplyFor turns them into a status and a text. The rest
 * checks authorities and media types and writes the configuration, landing page and transfer ids.
 * Nearly everything depends on its arguments alone; the state that is kept is the id counter, the
 * machine id and process id, the fetched digest and a per-thread cache of the last client's
 * digest.
 */
#include "tarvik/speedtest/speedtest.h"
#include "tarvik/host/version.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>

#include <boost/url/pct_string_view.hpp>

#include "base/json.h"
#include "base/text.h"
#include "humanize/humanize.h"
#include "network/addr.h"
#include "network/network.h"
#include "http/server/files.h"
#include "http/common/types.h"

namespace tarvik {

// ---------------------------------------------------------------------------
// Error replies


base::Error HTTPErrorf(int status, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = base::VSprintf(fmt, args);
  va_end(args);
  return base::Error(std::make_shared<HTTPError>(status, std::move(message)));
}

// Keeps the cause inside the new error, while the client is shown only the message given here.
base::Error HTTPErrorCause(base::Error cause, int status, std::string message) {
  return base::Error(std::make_shared<HTTPError>(status, std::move(message), std::move(cause)));
}

ErrorReply ReplyFor(const base::Error& err) {
  // Finds the status put in by HTTPErrorf or HTTPErrorCause, so HTTPErrorf(413, "too big") comes
  // back as 413 with that text. An error without a status becomes a 500 with its own message.
  if (const auto* h = base::AsError<HTTPError>(err)) return {h->Status(), h->Message()};
  return {500, err.Message()};
}

ErrorReply StatusReply(int status) { return {status, std::string(http::StatusText(status))}; }

ErrorReply NotImplementedReply() { return {501, "Not implemented"}; }


// ---------------------------------------------------------------------------
// Download path grammar and root dispatch

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isUnitLetter(char c) {
  return c != '\0' && std::string_view("kmgtpeKMGTPE").find(c) != std::string_view::npos;
}

}  // namespace

// Accepts digits, at most one unit letter and at most one extension: "/10M.bin" gives size "10M"
// and extension ".bin". One leading slash is optional. "/10MB" fails since B is neither a unit
// letter nor a dot.
std::optional<DownloadPath> MatchDownloadPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // A unit letter is never a dot and the extension starts with one, so the
  // greedy reading below is the only one the expression allows.
  size_t i = 0;
  while (i < path.size() && isDigit(path[i])) ++i;
  // At least one digit is required, so "/M" and "/.bin" don't match.
  if (i == 0) return std::nullopt;
  if (i < path.size() && isUnitLetter(path[i])) ++i;
  DownloadPath out{std::string(path.substr(0, i)), {}};
  if (i == path.size()) return out;
  if (path[i] != '.') return std::nullopt;
  size_t j = i + 1;
  while (j < path.size() && isAlnum(path[j])) ++j;
  // The extension needs a character after the dot and must reach the end of the path: "/10M." and
  // "/10M.tar.gz" are both refused.
  if (j == i + 1 || j != path.size()) return std::nullopt;
  out.extension = std::string(path.substr(i));
  return out;
}

// The order of the tests is part of the result: a single GUID header wins over the path, more than
// one is an error, and the fixed paths are tried before the download pattern.
RootRoute RouteRoot(std::string_view method, std::string_view path, size_t guidValues, bool configuration) {
  if (method.empty()) method = "GET";
  RootRoute route;
  // HEAD is answered with the head the same GET would get.
  if (method == "GET" || method == "HEAD") {
    // A record fetch never looks at the path.
    if (guidValues == 1) {
      route.action = RootAction::FetchRecord;
    } else if (guidValues > 1) {
      route.action = RootAction::Refuse;
      route.refusal = {400, "too many x-tarvik-guid header"};
    } else if (path == "/") {
      // Has to be tested apart, since "/" has no digits and would end as a 404 below.
      route.action = RootAction::LandingPage;
    } else if (configuration && path == kConfigPath) {
      route.action = RootAction::Configuration;
    } else if (auto match = MatchDownloadPath(path)) {
      route.action = RootAction::Download;
      route.download = std::move(*match);
    } else {
      route.action = RootAction::Refuse;
      route.refusal = {404, "Not found (no regexp match)"};
    }
  } else if ((method == "POST" && path == "/") || method == "PUT") {
    // PUT uploads on any path, POST only on "/". A POST elsewhere matches no branch and leaves
    // with the action a new RootRoute starts with.
    route.action = RootAction::Upload;
  } else if (method != "POST") {
    // Answering these with an empty 200 would tell a client that its
    // DELETE worked, or (CONNECT over HTTP/2 and HTTP/3) that its tunnel
    // is open.
    route.action = RootAction::Refuse;
    route.refusal = StatusReply(405);
  }
  return route;
}

// ---------------------------------------------------------------------------
// Responsiveness test configuration

bool ServesConfiguration(bool tls, int64_t maxBodySize) { return tls && maxBodySize >= kLargeDownloadSize; }

namespace {

// 1 to 3 digits without a leading zero (but "0"), at most 255.
bool isOctet(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
  // The length check above limits this to 999, so it can't overflow before the comparison with
  // 255.
  int v = 0;
  for (char c : part) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

bool isDottedQuad(std::string_view host) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = host.find('.');
    // A dot must follow the first three parts and none the fourth: "1.2.3" fails in the third
    // round and "1.2.3.4.5" in the fourth.
    if ((dot == std::string_view::npos) != (i == 3)) return false;
    if (!isOctet(host.substr(0, dot))) return false;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  return true;
}

// The rules for a DNS host label: 1 to 63 letters, digits or hyphens, with no hyphen at either
// end. An underscore is refused.
bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// A name, or an IPv4 literal: a name whose last label is all digits could
// only be an address, so it must be one.
bool isNameOrIPv4(std::string_view host) {
  std::string_view name = host;
  // One final dot is the root of a fully qualified name, so "example.com." is checked as
  // "example.com".
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is its own last
  // label.
  std::string_view last = name.substr(name.rfind('.') + 1);
  if (allDigits(last)) return isDottedQuad(name) && name.size() == host.size();
  for (std::string_view rest = name; !rest.empty();) {
    size_t dot = rest.find('.');
    if (!isLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return false;  // "a..": an empty label
  }
  return true;
}

bool isBracketedIPv6(std::string_view host) {
  // Four characters is the shortest form, "[::]".
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  // Only what an address is written with: no zone, no IPvFuture.
  for (char c : inner) {
    bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  auto ip = network::IPAddr::Parse(inner);
  // An IPv4 address in brackets passes the character test, but it doesn't have the 16 bytes of an
  // IPv6 one.
  return ip && ip->size == 16;
}

bool isPort(std::string_view port) {
  // These tests come before the conversion so that stoi can neither throw nor overflow: at most
  // 99999 reaches it. Refusing a leading zero also refuses port 0.
  if (port.empty() || port.size() > 5 || port.front() == '0' || !allDigits(port)) return false;
  return std::stoi(std::string(port)) <= 65535;
}

void urlMember(base::JSONWriter& w, std::string_view key, std::string_view authority, std::string_view path) {
  std::string url = "https://";
  url.append(authority).append(path);
  w.Key(key).String(url);
}

}  // namespace

bool ValidAuthority(std::string_view text) {
  if (text.empty() || text.size() > kMaxAuthority) return false;
  std::string_view host = text, port;
  size_t colon = text.rfind(':');
  size_t close = text.rfind(']');
  // Only a colon behind the last bracket starts a port. In "[::1]" the last colon is inside the
  // brackets, so the whole text is the host; in "[::1]:443" it comes after them and "443" is the
  // port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!isPort(port)) return false;
  }
  // Catches ":443", and must come before front(), which needs a non-empty host.
  if (host.empty()) return false;
  return host.front() == '[' ? isBracketedIPv6(host) : isNameOrIPv4(host);
}

std::string ConfigurationJSON(std::string_view authority) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("urls").BeginObject();
  urlMember(w, "large_download_url", authority, kLargeDownloadPath);
  urlMember(w, "small_download_url", authority, kSmallDownloadPath);
  urlMember(w, "upload_url", authority, kUploadPath);
  urlMember(w, "small_https_download_url", authority, kSmallDownloadPath);
  urlMember(w, "large_https_download_url", authority, kLargeDownloadPath);
  urlMember(w, "https_upload_url", authority, kUploadPath);
  w.EndObject();
  w.EndObject();
  return w.take();
}

// ---------------------------------------------------------------------------
// Query parameters

namespace {

std::string decodeComponent(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  // A malformed percent sequence leaves the whole text undecoded instead of failing: "50%" stays
  // "50%". Otherwise a plus becomes a space, so "a+b%2Fc" gives "a b/c".
  if (!pct) return std::string(text);
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

}  // namespace

QueryParams QueryParams::FromTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  return FromQuery(target.substr(q + 1));
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its value. Order and
// repeated names are kept; "a=1&&b" gives a with "1" and b with an empty value.
QueryParams QueryParams::FromQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "x=a=b" has the value "a=b".
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.params_.emplace_back(decodeComponent(name), decodeComponent(value));
  }
  return out;
}

// With repeated names the earliest wins. A missing name and an empty value give the same result,
// so callers can't tell them apart.
std::string QueryParams::First(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Content types

namespace {

bool isTSpecial(char c) {
  return c != '\0' && std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Printable ASCII without the space and the special characters; control characters and bytes from
// 0x80 up are out.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(static_cast<char>(c)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Cuts the longest token off the front of s and returns it. An empty result leaves s as it was;
// callers use that to detect a missing token.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view token = s.substr(0, i);
  s.remove_prefix(i);
  return token;
}

// A parameter value: a non-empty token or a quoted string (backslash
// escapes a special character; a line break or a missing end quote fails).
bool consumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !consumeToken(s).empty();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // Skips the escaped character, so an escaped quote doesn't end the string. A backslash before
    // any other character counts as an ordinary one.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return false;
  }
  return false;
}

}  // namespace

// Takes "text/html; charset=utf-8" apart in two steps: type, slash and subtype must fill the part
// before the first semicolon, then each parameter must be a semicolon, a name, "=" and a value.
bool IsMediaType(std::string_view text) {
  size_t semi = text.find(';');
  std::string_view mediaType = base::TrimSpace(text.substr(0, semi));
  if (consumeToken(mediaType).empty()) return false;
  if (mediaType.empty() || mediaType.front() != '/') return false;
  mediaType.remove_prefix(1);
  // Something left after the subtype, as in "text/html x", makes the text invalid.
  if (consumeToken(mediaType).empty() || !mediaType.empty()) return false;

  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  std::vector<std::string> names;
  for (rest = trimLeft(rest); !rest.empty(); rest = trimLeft(rest)) {
    if (rest.front() != ';') return false;
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon
    // Names are compared in lower case, so "charset=a; Charset=b" is refused as a duplicate.
    std::string name = base::ToLower(consumeToken(rest));
    if (name.empty()) return false;
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = trimLeft(rest.substr(1));
    if (!consumeValue(rest)) return false;
    for (const auto& n : names) {
      if (n == name) return false;
    }
    names.push_back(std::move(name));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Download request

base::Result<DownloadPlan> PlanDownload(const DownloadPath& path, const QueryParams& query,
                                        int64_t maxBodySize, const base::log::Logger& log) {
  // The checks run in a fixed order, size, limit, chunk size, content type, and the first failure
  // decides the reply.
  DownloadPlan plan;
  auto requested = humanize::ParseByteUnits(path.size);
  if (!requested) return HTTPErrorCause(requested.error(), 400, requested.error().Message());
  plan.requested = *requested;
  log.Info().Msgf("streaming %s bytes (= %llu bytes) with extention: %s", path.size.c_str(),
                  static_cast<unsigned long long>(plan.requested), path.extension.c_str());

  // A request for zero bytes is answered with one: "/0" keeps requested at 0 and sets size to 1.
  uint64_t size = plan.requested == 0 ? 1 : plan.requested;
  // The negative test comes first because the cast would turn -1 into an enormous limit. Passing
  // this line also proves that size fits the int64_t below.
  if (maxBodySize < 0 || size > static_cast<uint64_t>(maxBodySize)) return HTTPErrorf(413, "too big");
  plan.size = static_cast<int64_t>(size);

  // Without the parameter, or with an empty one, chunkSize keeps the value a new plan starts with.
  if (std::string text = query.First("chunk_size"); !text.empty()) {
    auto chunk = humanize::ParseByteUnits(text);
    if (!chunk) return HTTPErrorCause(chunk.error(), 400, chunk.error().Message());
    if (*chunk == 0) return HTTPErrorf(400, "chunk size is zero");
    if (*chunk < static_cast<uint64_t>(kMinChunkSize)) {
      return HTTPErrorf(400, "chunk size too small (min allowed is %lld)",
                        static_cast<long long>(kMinChunkSize));
    }
    if (*chunk > static_cast<uint64_t>(kMaxChunkSize)) {
      return HTTPErrorf(400, "chunk size too big (max allowed is %lld)",
                        static_cast<long long>(kMaxChunkSize));
    }
    plan.chunkSize = static_cast<int64_t>(*chunk);
    log.Info().Msgf("chunk_size set to %lld", static_cast<long long>(plan.chunkSize));
  }

  // Three sources in rising priority: the default, the type known for the extension, and the ct
  // parameter.
  plan.contentType = std::string(kDefaultContentType);
  if (auto known = http::ContentTypeByExtension(path.extension); !known.empty()) {
    plan.contentType = std::string(known);
  }
  if (std::string ct = query.First("ct"); !ct.empty()) {
    // The value goes into the reply's header as it is: a line break in it
    // would let the query write header fields (or a body) of its own.
    if (!IsMediaType(ct) || !http::ValidHeaderField("Content-Type", ct)) {
      return HTTPErrorf(400, "unknown content type: %s", ct.c_str());
    }
    plan.contentType = std::move(ct);
  }

  plan.oldMethod = query.First("method") == "old";
  return plan;
}

// An address that can't be read becomes a 400 with the parser's reason in the text.
base::Result<network::AddrPort> ParseRemoteAddress(std::string_view remote) {
  auto addr = network::ParseAddrPort(remote);
  if (!addr) {
    return HTTPErrorCause(addr.error(), 400, "cant parse your ip:port (" + addr.error().Message() + ")");
  }
  return *addr;
}

base::Result<base::Duration> ParseRateValue(std::string_view value) {
  // No value is not an error: it gives zero, which a caller can tell from a given rate as long as
  // kMinRate is above zero.
  if (value.empty()) return base::Duration{0};
  // The copy is needed for the messages: a string_view need not end in a zero byte, which %s
  // relies on.
  std::string text(value);
  auto d = base::ParseDuration(value);
  if (!d) return HTTPErrorCause(d.error(), 400, "bad value '" + text + "' for rate");
  if (*d < kMinRate) {
    return HTTPErrorf(400, "too small value '%s' for rate", text.c_str());
  }
  return *d;
}

// Keeps the status of the rate error and adds a second line to its text.
ErrorReply DownloadRateRefusal(const base::Error& rateError) {
  ErrorReply reply = ReplyFor(rateError);
  reply.message += "\nbad rate parameter";
  return reply;
}

// ---------------------------------------------------------------------------
// Transfer GUID

namespace {

std::array<uint8_t, 16> md5(std::string_view data) {
  // Fetched once: the implicit fetch of EVP_md5() costs more than the digest.
  static EVP_MD* const kMD5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // Falls back to the built-in digest if the fetch gave null. The array's 16 bytes are the exact
  // length of an MD5 digest.
  EVP_Digest(data.data(), data.size(), out.data(), &len, kMD5 ? kMD5 : EVP_md5(), nullptr);
  return out;
}

// A file that can't be opened gives an empty string, which machineID takes as the sign to try the
// next source.
std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(base::TrimSpace(line));
}

// The first three bytes of the MD5 of the machine's id (or host name), or
// random bytes when neither can be read.
std::array<uint8_t, 3> machineID() {
  std::string id = readFirstLine("/etc/machine-id");
  if (id.empty()) id = readFirstLine("/sys/class/dmi/id/product_uuid");
  if (id.empty()) {
    char host[256] = {};
    // Passing one byte less than the buffer leaves the last zero in place, so the name ends
    // properly even if it was cut.
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  if (id.empty()) {
    std::random_device rd;
    uint32_t r = rd();
    // This value differs from one process start to the next, unlike the digest of a fixed id.
    return {static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
  }
  auto sum = md5(id);
  return {sum[0], sum[1], sum[2]};
}

}  // namespace

// Lays out 12 bytes, most significant first: 4 of time, 3 of machine, 2 of process id and 3 of
// counter. A pid of 0x1234 is stored as 0x12, 0x34. With the time in front, ids sort by second.
// The counter's top 8 bits are dropped, so its part repeats after 16777216 ids.
XID MakeXID(uint32_t seconds, std::array<uint8_t, 3> machine, uint16_t pid, uint32_t counter) {
  return {static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
          static_cast<uint8_t>(seconds >> 8),  static_cast<uint8_t>(seconds),
          machine[0],                          machine[1],
          machine[2],                          static_cast<uint8_t>(pid >> 8),
          static_cast<uint8_t>(pid),           static_cast<uint8_t>(counter >> 16),
          static_cast<uint8_t>(counter >> 8),  static_cast<uint8_t>(counter)};
}

XID NewXID() {
  static const std::array<uint8_t, 3> machine = machineID();
  // Starts at a random value and is shared by all threads; fetch_add hands each call its own
  // number without a lock.
  static std::atomic<uint32_t> counter{std::random_device{}()};
  static const auto pid = static_cast<uint16_t>(::getpid());
  uint32_t seconds = static_cast<uint32_t>(std::time(nullptr));
  return MakeXID(seconds, machine, pid, counter.fetch_add(1));
}

namespace {

// Appends the 20 digits of id to out.
void appendXID(std::string& out, const XID& id) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  // 96 bits read 5 at a time from the most significant end; the last digit
  // holds the final bit followed by four zero bits.
  for (size_t bit = 0; bit < id.size() * 8; bit += 5) {
    unsigned v = 0;
    for (size_t b = bit; b < bit + 5; ++b) {
      // Bits are taken from the high end of each byte, and those past the end count as zero. The
      // last digit holds one real bit, so it is either "0" or "g" (16).
      unsigned one = b < id.size() * 8 ? (id[b / 8] >> (7 - b % 8)) & 1u : 0u;
      v = (v << 1) | one;
    }
    out.push_back(kDigits[v]);
  }
}

}  // namespace

std::string EncodeXID(const XID& id) {
  std::string out;
  out.reserve(20);
  appendXID(out, id);
  return out;
}

std::string MD5Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : md5(data)) {
    // High half first, so 0x3f becomes "3f" and a digest 32 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string DownloadGUID(const network::IPAddr& client) {
  // A busy server sees the same few clients over and over.
  thread_local network::IPAddr lastAddress;
  thread_local std::string lastDigest;
  // The empty test covers a thread's first call, when a client equal to the default address would
  // otherwise match without a digest having been made.
  if (!(client == lastAddress) || lastDigest.empty()) {
    lastDigest = MD5Hex(client.String());
    lastAddress = client;
  }
  std::string guid;
  // 21 is the 20 digits of the id plus the hyphen.
  guid.reserve(21 + lastDigest.size());
  // Only the digest is cached; the id is new on each call, so two transfers of one client still
  // get different GUIDs.
  appendXID(guid, NewXID());
  guid += '-';
  guid += lastDigest;
  return guid;
}

// ---------------------------------------------------------------------------
// Landing page

std::string CanonicalHeaderKey(std::string_view name) {
  // Header names are tokens in the HTTP sense: letters, digits and
  // !#$%&'*+-.^_`|~; anything else is kept unchanged.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    if (!isAlnum(c) && kExtra.find(c) == std::string_view::npos) return std::string(name);
  }
  std::string out(name);
  // Set at the start and after each hyphen, so "x-tarvik-GUID" becomes "X-Tarvik-Guid".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string LandingPageJSON(const RequestFacts& request) {
  std::map<std::string, std::vector<std::string>> headers;
  // Spellings that differ only in case fall under one key, with their values in order of arrival.
  // The map sorts the names, so the output doesn't depend on the order in which the headers came.
  for (const auto& [name, value] : request.Headers) headers[CanonicalHeaderKey(name)].push_back(value);

  base::JSONWriter w;
  w.BeginObject();
  w.Key("Server").String("tarvik " + Version());
  w.Key("Method").String(request.Method);
  w.Key("Proto").String(request.Proto);
  w.Key("Remote").String(request.Remote);
  w.Key("Cipher").String(request.Cipher);
  w.Key("Headers").BeginObject();
  for (const auto& [name, values] : headers) {
    w.Key(name).BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.take() + "\n";
}

}  // namespace tarvik

// The decisions of the HTTP speed-test server that need no socket: the
// download path grammar, the root dispatch, the query parameters of a
// download or an upload with their refusals, content types, the transfer
// GUID, the landing page and the plain-text error replies. The serving code
// calls these and only does the I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "network/addr.h"

namespace tarvik {

// The version shown by the landing page.

// The header that carries a download's GUID, on the reply and on the
// record fetch (names are matched without regard to case).
inline constexpr std::string_view kGUIDHeader = "x-tarvik-guid";

inline constexpr int64_t kDefaultChunkSize = 262144;  // 256 KiB
inline constexpr int64_t kMaxChunkSize = 4194304;     // 4 MiB, the payload buffer
// Smaller writes measure nothing but the cost of a write, and keep a core
// busy for the whole response.
inline constexpr int64_t kMinChunkSize = 1000;
// How long a finished download's record stays retrievable.
inline constexpr base::Duration kRecordLifetime = std::chrono::seconds(5);

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";
inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJSONContentType = "application/json";

// ---------------------------------------------------------------------------
// Error replies

// A refusal of a request: the status of the reply and its message.
class HTTPError : public base::ErrorImpl {
 public:
  HTTPError(int status, std::string message, base::Error cause = {})
      : status_(status), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  // The failure behind the refusal (a parse error), if any.
  base::Error Unwrap() const override { return cause_; }
  int Status() const { return status_; }

 private:
  int status_;
  std::string message_;
  base::Error cause_;
};

base::Error HTTPErrorf(int status, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, keeping cause reachable through Unwrap.
base::Error HTTPErrorCause(base::Error cause, int status, std::string message);

// The standard plain-text error reply: the status, the content type
// kErrorContentType and the message followed by a line end.
struct ErrorReply {
  int status = 0;
  std::string message;  // may hold several lines, without the final line end

  std::string Body() const { return message + "\n"; }
  bool operator==(const ErrorReply&) const = default;
};

// The reply for err: its status when it is (or wraps) an HTTPError, 500
// otherwise; the message is err's message.
ErrorReply ReplyFor(const base::Error& err);
// The reply whose message is the status text ("Too Many Requests").
ErrorReply StatusReply(int status);

// The fixed reply of /ip.
ErrorReply NotImplementedReply();  // /ip: 501 "Not implemented"

// ---------------------------------------------------------------------------
// Download path grammar and root dispatch

// The two groups of a download path: the size text ("10M") and the
// extension with its dot (".bin"), empty when there is none.
struct DownloadPath {
  std::string size;
  std::string extension;
  bool operator==(const DownloadPath&) const = default;
};

// Matches the request path (its one leading slash dropped) as a whole
// against ^([0-9]+[kmgtpeKMGTPE]?)(\.[a-zA-Z0-9]+)?$.
std::optional<DownloadPath> MatchDownloadPath(std::string_view path);

// What the root route does with a request.
enum class RootAction {
  FetchRecord,  // SendCachedMetrics with the one x-tarvik-guid value
  LandingPage,
  Download,  // StreamBytes with RootRoute::download
  Upload,
  Configuration,  // the responsiveness test configuration (kConfigPath)
  Refuse,         // the error reply RootRoute::refusal
  Nothing,        // no write at all: 200 with an empty body
};

// The methods the root answers, for the Allow field of its 405.
inline constexpr const char* kRootMethods = "GET, HEAD, POST, PUT";

struct RootRoute {
  RootAction action = RootAction::Nothing;
  DownloadPath download;  // for Download
  ErrorReply refusal;     // for Refuse
};

// The root dispatch: method (empty counts as GET; HEAD is routed as GET),
// request path, the number of x-tarvik-guid header values of the request,
// and whether the request may get the responsiveness test configuration
// (see ServesConfiguration); without that, kConfigPath is a path like any
// other. A method other than kRootMethods (DELETE, CONNECT, a lower-case
// "get") is refused with 405.
RootRoute RouteRoot(std::string_view method, std::string_view path, size_t guidValues, bool configuration);

// ---------------------------------------------------------------------------
// Responsiveness test configuration
//
// A server over TLS is a test server of the IETF IPPM draft
// "Responsiveness under Working Conditions" (§7, §8.1): the configuration
// at kConfigPath names a small download, a large one (at least 8 GB) and
// the upload, all three routes of the root.

inline constexpr std::string_view kConfigPath = "/.well-known/nq";
inline constexpr std::string_view kSmallDownloadPath = "/1";
inline constexpr std::string_view kLargeDownloadPath = "/8G";  // 8 GiB
inline constexpr std::string_view kUploadPath = "/";
inline constexpr int64_t kLargeDownloadSize = int64_t{8} << 30;

// Whether a request gets the configuration: it came over TLS (the draft's
// URLs are https) and the server's size limit lets the large download
// through (a configuration that named a refused URL would be worse than
// none).
bool ServesConfiguration(bool tls, int64_t maxBodySize);

// The longest authority (Host value) the configuration takes: a name of
// 253 characters with a final dot, and ":65535".
inline constexpr size_t kMaxAuthority = 260;

// True when text is an authority the configuration may name in its URLs:
// host [":" port], at most kMaxAuthority characters, where host is a name
// of letters, digits, '-' and '.' (labels of 1 to 63 characters that
// neither start nor end with '-', at most 253 characters, one final dot
// allowed, the last label not all digits), a dotted-quad IPv4 literal
// (0-255, no leading zeros) or a bracketed IPv6 literal (hex digits, ':'
// and '.', no zone); and port is 1 to 65535 in decimal without a leading
// zero. Everything else (spaces, control bytes, "@", a path, a percent
// escape, an empty port) is refused.
bool ValidAuthority(std::string_view text);

// The configuration (compact JSON, no line end, content type
// kJSONContentType) with every URL on https://authority, which must be
// ValidAuthority. The draft's own three URLs, then the same three under
// the names other clients read ("small_https_download_url"...); no
// "test_endpoint": it is optional and would only repeat the host.
std::string ConfigurationJSON(std::string_view authority);

// ---------------------------------------------------------------------------
// Query parameters

// The parameters of a request's query, in order, names and values decoded
// (%XX escapes, '+' as space). A name or value whose escapes are malformed
// is kept as it was sent rather than dropped, so that a bad parameter gets
// its own refusal.
class QueryParams {
 public:
  QueryParams() = default;
  // The query after the first '?' of a request target; none without '?'.
  static QueryParams FromTarget(std::string_view target);
  // A bare query text ("a=1&b=2").
  static QueryParams FromQuery(std::string_view query);

  // The first value of name; empty when absent (an empty value counts as
  // absent for every parameter of the server).
  std::string First(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// ---------------------------------------------------------------------------
// Content types

// True when text parses as a media type: type "/" subtype, both tokens,
// followed by optional "; name=value" parameters (value a token or a quoted
// string), surrounding spaces allowed, no parameter named twice.
bool IsMediaType(std::string_view text);

// ---------------------------------------------------------------------------
// Download request

// What a valid download sends.
struct DownloadPlan {
  uint64_t requested = 0;  // bytes as the size text says (0 for "/0")
  int64_t size = 0;        // bytes to send: requested, raised to at least 1
  int64_t chunkSize = kDefaultChunkSize;
  std::string contentType;  // the Content-Type of the reply
  bool oldMethod = false;   // method=old: the explicit write loop
};

// Validates a download in the server's order: the size (400 with the size
// parser's error, 413 "too big" above maxBodySize), chunk_size (400 with
// the parser's error, "chunk size is zero", "chunk size too small (min
// allowed is 1000)", "chunk size too big (max allowed is 4194304)"), the content type (extension table, then ct, 400
// "unknown content type: %s"), method. Refusals are HTTPErrors. Logs
// "streaming %s bytes (= %d bytes) with extention: %s" and "chunk_size set
// to %d" at info level on log.
base::Result<DownloadPlan> PlanDownload(const DownloadPath& path, const QueryParams& query,
                                        int64_t maxBodySize, const base::log::Logger& log);

// The client's address and port from the connection's remote address text
// ("1.2.3.4:5", "[::1]:5"); a failure is the refusal 400 "cant parse your
// ip:port (%s)".
base::Result<network::AddrPort> ParseRemoteAddress(std::string_view remote);

// A client-chosen sampling period is at least kMinRate, and a transfer
// keeps at most kMaxSamples samples (the time after the last one is one
// more interval of its figures).
inline constexpr base::Duration kMinRate = std::chrono::milliseconds(10);
inline constexpr std::size_t kMaxSamples = 3600;

// The value of the rate parameter as a sampling period: 0 when value is
// empty; refusals (HTTPError 400) "bad value '%s' for rate" wrapping the
// duration parse error, and "too small value '%s' for rate" below kMinRate.
base::Result<base::Duration> ParseRateValue(std::string_view value);

// The reply of a download whose rate parameter was refused: the rate's own
// message and the line "bad rate parameter".
ErrorReply DownloadRateRefusal(const base::Error& rateError);

// ---------------------------------------------------------------------------
// Transfer GUID

// A 12-byte time-ordered unique identifier: 4 bytes of seconds since the
// Unix epoch (big-endian), 3 bytes of machine id, 2 bytes of process id,
// 3 bytes of a counter that starts at a random value.
using XID = std::array<uint8_t, 12>;

// A new identifier of this process (thread-safe).
XID NewXID();
// The identifier for these parts (the counter's low 24 bits are used).
XID MakeXID(uint32_t seconds, std::array<uint8_t, 3> machine, uint16_t pid, uint32_t counter);
// 20 characters of base 32 with the digits 0-9a-v, big-endian, 5 bits each.
std::string EncodeXID(const XID& id);

// The lower-case hexadecimal MD5 digest of data.
std::string MD5Hex(std::string_view data);

// The GUID of a download for a client address: EncodeXID(NewXID()), "-",
// and MD5Hex of the address text without port (canonical form, with its
// zone): 53 characters, the last 32 shared by every download of the client.
std::string DownloadGUID(const network::IPAddr& client);

// ---------------------------------------------------------------------------
// Landing page

// Go's canonical header name: the first letter and every letter after a
// hyphen upper-case, the rest lower-case ("content-type" gives
// "Content-Type"); a name holding a byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The facts of a request that the landing page shows.
struct RequestFacts {
  std::string Method;
  std::string Proto;   // "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  std::string Remote;  // client address and port
  std::string Cipher;  // standard TLS cipher suite name, empty without TLS
  // The request headers in arrival order; names in any case.
  std::vector<std::pair<std::string, std::string>> Headers;
};

// The landing page body (content type kJSONContentType): one compact JSON
// object with Server, Method, Proto, Remote, Cipher and Headers (canonical
// names in sorted order, each with the list of its values), then a line end.
std::string LandingPageJSON(const RequestFacts& request);

}  // namespace tarvik

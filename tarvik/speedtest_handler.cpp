/*
 * Serves an HTTP speed test: timed downloads and uploads, the records that describe them, a
 * landing page and an optional file tree. A request passes through logging, a request counter and
 * a body size limit before the mux picks the longest matching pattern, and the root handler then
 * acts on a routing decision made elsewhere. Each transfer fills a metric that a ticker may sample
 * while bytes move, so its fields are changed under the metric's lock once the ticker runs. A
 * finished download is stored under the GUID sent in its reply header, and a later GET with that
 * GUID takes it out again, while an upload gets its figures directly as the reply.
 */
#include "tarvik/speedtest_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/duration.h"
#include "base/json.h"
#include "base/loops.h"
#include "crypto/tls.h"
#include "iobuffer/copy.h"
#include "iobuffer/iobuffer.h"
#include "metrics/metrics.h"
#include "tarvik/speedtest.h"

namespace asio = boost::asio;

namespace tarvik {

// One map serves the whole process, so a record stored on one connection can be fetched over
// another. It is built on the first call, which is when base::Loops() is first asked for a loop.
ttlmap::TTLMap<metrics::MetricPtr>& DownloadRecords() {
  static ttlmap::TTLMap<metrics::MetricPtr> records(base::Loops().Next(), 10000, 20);
  return records;
}

namespace {

// The reply is taken by value: a coroutine's reference parameter would
// outlive a temporary argument.
asio::awaitable<void> replyError(ResponseWriter& w, ErrorReply reply) {
  co_await HTTPErrorReply(w, reply.message, reply.status);
}

// The address part of a URL path written out: Go's escaping of a path
// (unreserved characters and $&+,/:;=@ kept, everything else %XX).
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // Without the unsigned cast a byte above 0x7F could be negative and c >> 4 would index outside
    // kHex. Byte 0xC3 becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    // A percent sign is not kept, so the input must be a decoded path: "/a b" gives "/a%20b", but
    // an already escaped "/a%20b" would give "/a%2520b".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Each input byte is looked at once, so the ampersands written here are not escaped again. Bytes
// of multi-byte UTF-8 characters pass through unchanged.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// path.Clean of a rooted path: the result starts with "/" and never names
// anything above it.
std::string cleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With i equal to the size, the last pass sees an empty element and skips it; then i moves past
  // the size and the loop ends. "/a/../b//c/." comes out as "/b/c".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // With nothing left to pop, ".." is dropped, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// A TLSVersion of 0 stands for a plain connection, which yields an empty cipher name.
std::string tlsCipher(const ServerRequest& req) {
  return req.TLSVersion != 0 ? crypto::CipherSuiteName(req.TLSCipher) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Routing

std::string CleanURLPath(std::string_view path) {
  // The trailing slash that cleanRooted drops is put back, because the mux tells "/dir" from
  // "/dir/". "/dir//a/" gives "/dir/a/", and "/a/../" gives "/" without a second slash.
  if (path.empty()) return "/";
  std::string clean = cleanRooted(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// A repeated pattern replaces the earlier handler, so a pattern occurs at most once. Registration
// takes no lock and may move the routes that match points into, so it has to be finished before
// Serve runs.
void Mux::Handle(std::string pattern, Handler handler) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
}

bool Mux::hasPattern(std::string_view pattern) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
}

// A pattern ending in "/" matches everything below it, any other only itself; the longest hit
// wins. "/dir/x" hits both "/" and "/dir/" and goes to the latter. Two different hits cannot be
// equally long, since each is a prefix of the same path, so registration order does not matter.
const Mux::Route* Mux::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

asio::awaitable<void> Mux::Serve(ServerRequest& req, ResponseWriter& w) const {
  std::string path = req.Path.empty() ? "/" : req.Path;
  // CONNECT skips the cleaning redirect and is matched on its path as sent.
  if (req.Method != "CONNECT") {
    std::string clean = CleanURLPath(path);
    // Only the clean spelling reaches a handler: "/dir/../ip" is answered with a redirect to
    // "/ip". An empty path was turned into "/" above and so causes no redirect.
    if (clean != path) {
      co_await Redirect(req, w, escapePath(clean), 301);
      co_return;
    }
  }
  // With "/dir/" registered and "/dir" not, a request for "/dir" is sent to "/dir/". An exact
  // "/dir" pattern would take precedence.
  if (!hasPattern(path) && hasPattern(path + "/")) {
    co_await Redirect(req, w, escapePath(path + "/"), 301);
    co_return;
  }
  const Route* route = match(path);
  // This happens when no "/" pattern is registered, as with APIOnly.
  if (!route) {
    co_await replyError(w, PageNotFoundReply());
    co_return;
  }
  // The handler is awaited to its end, which keeps the req and w references valid for as long as
  // it runs.
  co_await route->handler(req, w);
}

asio::awaitable<void> Redirect(ServerRequest& req, ResponseWriter& w, std::string location, int status) {
  // The query is appended as it was received, so a redirected request keeps its parameters, such
  // as chunk_size or rate.
  if (!req.Query.empty()) location += "?" + req.Query;
  w.SetHeader("Location", location);
  // An empty method counts as GET. HEAD gets the same Content-Type but no body, and other methods
  // get only the status and Location.
  bool get = req.Method == "GET" || req.Method.empty();
  if (get || req.Method == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
  co_await w.WriteHeader(status);
  if (get) {
    // The location holds raw query text, so it is escaped before going into the HTML:
    // "/x/?a=1&b=2" is written with "&amp;" in the link.
    std::string body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    (void)co_await w.Write(body);
  }
}

namespace {

// Immutable after FileServer builds it, so concurrent requests share one instance without a lock.
struct FileRoot {
  std::string directory;
  std::string prefix;
};

// A redirect relative to the request path, as file servers send them.
asio::awaitable<void> localRedirect(ServerRequest& req, ResponseWriter& w, std::string location) {
  if (!req.Query.empty()) location += "?" + req.Query;
  // The client resolves the relative location against the URL it asked for, so the mount prefix
  // need not be added here.
  w.SetHeader("Location", location);
  co_await w.WriteHeader(301);
}

// Maps an errno to a reply. Names that cannot be resolved, including overlong ones and symlink
// loops, count as not found, permission errors give 403, and anything else, such as EIO, gives
// 500.
asio::awaitable<void> fileError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    co_await replyError(w, PageNotFoundReply());
  } else if (err == EACCES || err == EPERM) {
    co_await HTTPErrorReply(w, "403 Forbidden", 403);
  } else {
    co_await HTTPErrorReply(w, "500 Internal Server Error", 500);
  }
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" gives "b" and "/" gives an empty name. The result is a view into the argument, so it
  // must not outlive the caller's string.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Owns the descriptor and closes it when the coroutine frame goes away, on whichever co_return
// that happens. It must not be copied, since both copies would close the same descriptor.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file system is never touched from an event loop: every call below
// runs on the blocking pool.
struct FileStat {
  // The errno travels as a value because errno is per thread, and the coroutine that reads the
  // result does not run on the pool thread that made the call. st is meaningful only when err is
  // 0.
  int err = 0;  // errno of the failed call, 0 on success
  struct stat st {};
};

FileStat statPath(const std::string& path) {
  FileStat r;
  // stat follows symbolic links, so a link is judged by what it points to.
  if (::stat(path.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

// After openRegular, fd is valid exactly when info.err is 0, and the caller then owns it.
struct OpenedFile {
  FileStat info;
  int fd = -1;
};

// Opened without blocking (a FIFO would wait for a writer, a device for
// whatever it waits for); anything but a regular file is refused as absent.
OpenedFile openRegular(const std::string& path) {
  OpenedFile r;
  r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (r.fd < 0) {
    r.info.err = errno;
  } else if (::fstat(r.fd, &r.info.st) != 0) {
    r.info.err = errno;
  } else if (!S_ISREG(r.info.st.st_mode)) {
    // The type is checked on the open descriptor, not on the name, so it describes the very file
    // that will be read. ENOENT makes fileError answer 404.
    r.info.err = ENOENT;
  }
  if (r.info.err != 0 && r.fd >= 0) {
    ::close(r.fd);
    r.fd = -1;
  }
  return r;
}

asio::awaitable<void> sendFile(ServerRequest& req, ResponseWriter& w, const std::string& file) {
  // The closure carries its own copy of the name to the pool thread.
  auto open = [file] { return openRegular(file); };
  auto opened = co_await base::Blocking(std::move(open));
  if (opened.info.err != 0) {
    co_await fileError(w, opened.info.err);
    co_return;
  }
  FdCloser f{opened.fd};
  const struct stat& st = opened.info.st;
  std::string_view name = baseName(file);
  // Only the last extension counts, dot included: "a.tar.gz" is looked up as ".gz". A name without
  // a dot, or with an unknown extension, gets kDefaultContentType.
  size_t dot = name.rfind('.');
  std::string_view type = dot == std::string_view::npos ? std::string_view() : ContentTypeByExtension(name.substr(dot));
  w.SetHeader("Content-Type", type.empty() ? kDefaultContentType : type);
  // The length comes from the descriptor being read, and the loop below stops at that many bytes
  // even if the file grows meanwhile.
  w.SetHeader("Content-Length", std::to_string(st.st_size));
  // Headers have to be in place before this call. A failed header write or a HEAD request ends
  // here, and f closes the file.
  if (auto err = co_await w.WriteHeader(200); err || req.Method == "HEAD") co_return;

  // The buffer is as large as the file up to 256 KiB, and at least 1 byte for an empty file, whose
  // loop never runs. A 600000-byte file is sent as 262144, 262144 and 75712 bytes when reads are
  // full.
  std::vector<char> buf(static_cast<size_t>(std::clamp<off_t>(st.st_size, 1, 256 * 1024)));
  for (off_t left = st.st_size; left > 0;) {
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
    auto read = [fd = f.fd, data = buf.data(), want] { return ::read(fd, data, want); };
    // A read may return fewer bytes than wanted; just those are written, and the next pass asks
    // for the rest.
    ssize_t n = co_await base::Blocking(std::move(read));
    // A file that shrank or fails midway ends the body short; the connection
    // code closes a response that fell short of its Content-Length.
    if (n <= 0) co_return;
    auto wrote = co_await w.Write(std::span<const char>(buf.data(), static_cast<size_t>(n)));
    if (!wrote) co_return;
    left -= n;
  }
}

asio::awaitable<void> listDirectory(ResponseWriter& w, bool head, const std::string& dir) {
  auto list = [dir] {
    std::error_code err;
    std::vector<std::string> found;
    // An error midway ends the walk and is returned in err, so the client gets an error reply
    // instead of a partial listing.
    for (std::filesystem::directory_iterator it(dir, err), end; !err && it != end; it.increment(err)) {
      std::string name = it->path().filename().string();
      // A separate error code keeps one entry that cannot be examined from ending the walk; it is
      // listed without a slash.
      std::error_code dirEc;
      if (it->is_directory(dirEc)) name += '/';
      found.push_back(std::move(name));
    }
    return std::pair{err, std::move(found)};
  };
  auto [ec, names] = co_await base::Blocking(std::move(list));
  if (ec) {
    co_await fileError(w, ec.value());
    co_return;
  }
  // Directory order is unspecified, so sorting gives a stable page. The order is by bytes, upper
  // case before lower case.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // Percent-escaping already turns quotes and angle brackets into %XX, so the link fits inside
    // the attribute, while the visible name goes through htmlEscape. A file "a:b" is linked as
    // "./a:b".
    std::string href = escapePath(name);
    // A colon in the first segment would read as a scheme.
    if (size_t colon = href.find(':'); colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    body += "<a href=\"" + href + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (auto err = co_await w.WriteHeader(200); err || head) co_return;
  (void)co_await w.Write(body);
}

// Takes root by value so that the coroutine frame keeps it alive across suspensions.
asio::awaitable<void> serveFile(std::shared_ptr<const FileRoot> root, ServerRequest& req, ResponseWriter& w) {
  // The substr below needs this check, as it would throw for a path shorter than the prefix.
  if (!req.Path.starts_with(root->prefix)) {
    co_await replyError(w, PageNotFoundReply());
    co_return;
  }
  bool head = req.Method == "HEAD";
  if (req.Method != "GET" && !req.Method.empty() && !head) {
    w.SetHeader("Allow", "GET, HEAD");
    co_await HTTPErrorReply(w, "405 method not allowed", 405);
    co_return;
  }
  // With prefix "/dir/", "/dir/a/b" becomes "/a/b" and "/dir/" becomes "/".
  std::string url = "/" + req.Path.substr(root->prefix.size());
  // The system calls take C strings, which end at the first NUL, so "/a" followed by NUL and more
  // text would open "/a".
  if (url.find('\0') != std::string::npos) {
    co_await replyError(w, PageNotFoundReply());
    co_return;
  }
  // Gives an index page a single address: "/dir/x/index.html" is sent to "/dir/x/". This cannot
  // loop, because the directory branch below sends the index file itself without a redirect.
  if (url.ends_with("/index.html")) {
    co_await localRedirect(req, w, "./");
    co_return;
  }
  // Cleaning a rooted path drops every "..", so the name stays inside the
  // directory whatever the request says.
  std::string file = root->directory + cleanRooted(url);
  // The cleaned name has lost any trailing slash, so a file is found with or without it. url keeps
  // the slash for the checks that follow.
  auto stat = [file] { return statPath(file); };
  auto found = co_await base::Blocking(std::move(stat));
  if (found.err != 0) {
    co_await fileError(w, found.err);
    co_return;
  }
  if (S_ISDIR(found.st.st_mode)) {
    // The links of a listing are relative and resolve properly only under a URL ending in "/".
    // "/dir/sub" is redirected to "sub/", which the client resolves to "/dir/sub/".
    if (!url.ends_with('/')) {
      co_await localRedirect(req, w, escapePath(std::string(baseName(url))) + "/");
      co_return;
    }
    std::string index = file + (file.ends_with('/') ? "" : "/") + "index.html";
    auto statIndex = [index] { return statPath(index); };
    auto indexFound = co_await base::Blocking(std::move(statIndex));
    // A missing index, or one that is not a regular file, falls back to the listing.
    if (indexFound.err == 0 && S_ISREG(indexFound.st.st_mode)) {
      co_await sendFile(req, w, index);
    } else {
      co_await listDirectory(w, head, file);
    }
    co_return;
  }
  // The opposite case, a file asked for as a directory: "/dir/a.txt/" gets "../a.txt", which
  // resolves to "/dir/a.txt".
  if (url.ends_with('/')) {
    co_await localRedirect(req, w, "../" + escapePath(std::string(baseName(url))));
    co_return;
  }
  co_await sendFile(req, w, file);
}

}  // namespace

Handler FileServer(std::string directory, std::string prefix) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  auto root = std::make_shared<const FileRoot>(FileRoot{std::move(directory), std::move(prefix)});
  // The lambda is not itself a coroutine; it passes root into serveFile's own frame, so a running
  // request does not depend on the lambda's captures.
  return [root](ServerRequest& req, ResponseWriter& w) { return serveFile(root, req, w); };
}

// ---------------------------------------------------------------------------
// Body size limit

LimitedBodyRequest::LimitedBodyRequest(ServerRequest& inner, int64_t limit)
    : ServerRequest(inner), inner_(inner), remaining_(limit) {}

// Passes reads to inner_ while remaining_ counts what may still be delivered. With a limit of 10
// and an 8-byte buffer, a first read of 8 leaves 2, and the next asks for at most 3. Getting 2 is
// fine; getting 3 delivers 2, and the following call returns ErrBodyTooLarge.
asio::awaitable<base::Result<size_t>> LimitedBodyRequest::ReadBody(std::span<char> buf) {
  // Errors stick, the end of the body included: after the first one, inner_ is not read again.
  if (err_) co_return err_;
  if (buf.empty()) co_return size_t{0};
  // One byte more than allowed tells a body that ends at the limit from one
  // that goes past it.
  if (static_cast<int64_t>(buf.size()) > remaining_ + 1) buf = buf.first(static_cast<size_t>(remaining_ + 1));
  auto n = co_await inner_.ReadBody(buf);
  if (!n) {
    err_ = n.error();
    co_return n;
  }
  if (static_cast<int64_t>(*n) <= remaining_) {
    remaining_ -= static_cast<int64_t>(*n);
    co_return n;
  }
  size_t allowed = static_cast<size_t>(remaining_);
  remaining_ = 0;
  err_ = ErrBodyTooLarge;
  // With nothing left to deliver, the error is returned now, since a count of 0 would look like
  // the end of the body to Upload.
  if (allowed == 0) co_return err_;
  co_return allowed;
}

// ---------------------------------------------------------------------------
// Transfer records and their replies

asio::awaitable<base::Result<std::shared_ptr<metrics::Ticker>>> ParseRate(
    const ServerRequest& req, metrics::Metric& m, const base::log::Logger& serverLog) {
  std::string value = QueryParams::FromQuery(req.Query).First("rate");
  if (!value.empty()) {
    serverLog.Info().Msgf("Upload: %s from %s - set rate to %s", req.Method.c_str(),
                          req.Remote.String().c_str(), value.c_str());
    auto tick = ParseRateValue(value);
    if (!tick) co_return tick.error();
    // Set before StartTicker below, which takes no period of its own. An absent or empty rate
    // leaves Tick as it was.
    m.Tick = *tick;
  }
  auto ex = co_await asio::this_coro::executor;
  // The ticker gets the executor of the calling coroutine.
  co_return m.StartTicker(ex);
}

// Used for uploads and stored downloads alike. m is held by reference across the write, so the
// caller must keep its shared pointer until this returns.
asio::awaitable<base::Error> SendMetric(ResponseWriter& w, const metrics::Metric& m) {
  base::JSONWriter json("\t");
  // The client sees its own address whole.
  metrics::ToNetMetric(m, "1234", "12345678").WriteJSON(json);
  w.SetHeader("Content-Type", kJSONContentType);
  auto wrote = co_await w.Write(json.take());
  co_return wrote.error();
}

// ---------------------------------------------------------------------------
// SpeedTestHandler

int64_t EveryPeriod::Add(base::Clock::time_point now) {
  // Returns how many events happened since the last report, or 0 when it is too early for another.
  // With a period of one second, calls at 0.0, 0.3, 0.6 and 1.1 seconds return 1, 0, 0 and 3.
  std::lock_guard lock(mu_);
  ++count_;
  // last_ moves only when a report is due, so a steady stream of events cannot keep postponing it.
  if (last_ && now - *last_ < period_) return 0;
  last_ = now;
  return std::exchange(count_, 0);
}

// The payload is set up first because both download loops write from it. The root handler captures
// this, so the object must stay at its address while requests run.
SpeedTestHandler::SpeedTestHandler(const HostParameters& params, base::log::Logger serverLogger,
                                   std::function<void()> cancel)
    : params_(params), log_(std::move(serverLogger)), cancel_(std::move(cancel)) {
  iobuffer::InitPayload();
  if (!params_.Directory.empty()) {
    mux_.Handle("/dir/", FileServer(params_.Directory, "/dir/"));
    log_.Info().Msgf("serving directory '%s' at %s", params_.Directory.c_str(), "/dir/");
  }
  // With APIOnly there is no catch-all pattern, which leaves "/ip" and, if a directory is set,
  // "/dir/"; other paths get a 404.
  if (!params_.APIOnly) {
    mux_.Handle("/", [this](ServerRequest& req, ResponseWriter& w) { return rootHandler(w, req); });
  }
  mux_.Handle("/ip", [](ServerRequest&, ResponseWriter& w) { return replyError(w, NotImplementedReply()); });
}

// Entry point for the server. The order is logRequest, limitRequests, limitBody, then the mux, so
// refused requests are logged too. The returned handler must not outlive this object.
Handler SpeedTestHandler::Chain() {
  return [this](ServerRequest& req, ResponseWriter& w) { return logRequest(req, w); };
}

asio::awaitable<void> SpeedTestHandler::logRequest(ServerRequest& req, ResponseWriter& w) {
  // The duration covers the whole handling, including the time spent sending the body.
  auto start = base::Clock::now();
  co_await limitRequests(req, w);
  if (log_.Enabled(base::log::Level::Info)) {
    log_.Info()
        .Str("method", req.Method)
        .Str("URL", req.Target)
        .Dur("duration", base::Clock::now() - start)
        .Msg("");
  }
}

bool SpeedTestHandler::OnRequestStart() {
  std::lock_guard lock(mu_);
  // Refused requests are counted as well. With MaxRequests at 3, requests 1 to 3 are served and
  // the fourth gets 429; 0 or less means no limit.
  ++totalRequests_;
  if (params_.MaxRequests > 0 && totalRequests_ > params_.MaxRequests) {
    log_.Info().Msgf("%lld max total requests reached", static_cast<long long>(totalRequests_));
    return false;
  }
  return true;
}

// With MaxRequests at 3, cancel_ runs when a request ends after the third has started, even if
// others are still in progress. It runs again for each later end, so it must tolerate repeated
// calls.
void SpeedTestHandler::OnRequestEnd() {
  bool reached = false;
  {
    std::lock_guard lock(mu_);
    if (params_.MaxRequests > 0 && totalRequests_ >= params_.MaxRequests) {
      log_.Info().Msgf("%lld max total requests reached", static_cast<long long>(totalRequests_));
      reached = true;
    }
  }
  // Outside the lock: the shutdown may come back to this handler.
  if (reached && cancel_) cancel_();
}

int64_t SpeedTestHandler::TotalRequests() const {
  std::lock_guard lock(mu_);
  return totalRequests_;
}

asio::awaitable<void> SpeedTestHandler::limitRequests(ServerRequest& req, ResponseWriter& w) {
  if (OnRequestStart()) {
    co_await limitBody(req, w);
  } else {
    co_await replyError(w, StatusReply(429));
  }
  // Comes after the reply, so the request that reaches the limit is answered before cancel_ is
  // called. Refused requests pass here too.
  OnRequestEnd();
}

asio::awaitable<void> SpeedTestHandler::limitBody(ServerRequest& req, ResponseWriter& w) {
  // Lives in this frame while the mux uses it by reference, so Serve has to be awaited here and
  // not started separately.
  LimitedBodyRequest limited(req, params_.MaxBodySize);
  co_await mux_.Serve(limited, w);
}

asio::awaitable<void> SpeedTestHandler::rootHandler(ResponseWriter& w, ServerRequest& req) {
  std::string method = req.Method.empty() ? "GET" : req.Method;
  log_.Info().Msgf("rootHandler: %s - %s", method.c_str(), req.Path.c_str());
  auto guids = req.HeaderValues(kGUIDHeader);
  // RouteRoot makes the decision from the number of GUID values; FetchRecord implies one value,
  // which is what makes guids.front() valid below.
  RootRoute route = RouteRoot(method, req.Path, guids.size());
  if (method == "GET" && guids.empty() && req.Path != "/" && log_.Enabled(base::log::Level::Debug)) {
    std::vector<std::string> match;
    if (route.action == RootAction::Download) {
      std::string_view whole = req.Path;
      if (whole.starts_with('/')) whole.remove_prefix(1);
      // For "/10M.bin" this logs "10M.bin", "10M" and ".bin"; the list stays empty when the path
      // is not a download.
      match = {std::string(whole), route.download.size, route.download.extension};
    }
    log_.Debug().Strs("match", match).Msg("");
  }
  switch (route.action) {
    case RootAction::FetchRecord:
      if (method == "HEAD") {
        // The head of the fetch; the record stays for the GET.
        if (auto record = DownloadRecords().Get(guids.front()); record && *record) {
          (void)co_await SendMetric(w, **record);
        } else {
          co_await HTTPErrorReply(w, "no such guid (" + guids.front() + ")", 400);
        }
      } else {
        co_await SendCachedMetrics(w, guids.front());
      }
      break;
    case RootAction::LandingPage:
      co_await LandingPage(w, req);
      break;
    case RootAction::Download:
      co_await StreamBytes(w, req, route.download.size, route.download.extension);
      break;
    case RootAction::Upload:
      co_await Upload(w, req);
      break;
    case RootAction::Refuse:
      co_await replyError(w, route.refusal);
      break;
    case RootAction::Nothing:
      break;
  }
}

asio::awaitable<void> SpeedTestHandler::LandingPage(ResponseWriter& w, ServerRequest& req) {
  // The fields are filled by position, so their order must follow the declaration of RequestFacts.
  RequestFacts facts{req.Method, req.Proto, req.Remote.String(), tlsCipher(req), req.Headers};
  std::string body = LandingPageJSON(facts);
  w.SetHeader("Content-Type", kJSONContentType);
  (void)co_await w.Write(body);
}

namespace {

// Counts one write of the explicit loop into the record.
void countWrite(metrics::Metric& m, int64_t written, const base::Error& err, bool counted) {
  // The ticker may read the record at the same time, so one write's figures change together under
  // the lock. A failed write adds 0 bytes and marks the record Expired.
  auto lock = m.Lock();
  m.TotalWrite += written;
  m.ElapsedTime = m.TransfertStartTime.Since();
  if (err) {
    m.Error = err;
    m.Expired = true;
  } else if (counted) {
    ++m.WriteCount;
  }
}

// The explicit write loop: size / chunk full chunks, then the remainder,
// each from the start of the payload.
asio::awaitable<void> writeChunks(ResponseWriter& w, metrics::Metric& m, int64_t size, int64_t chunk) {
  // PlanDownload keeps chunk between kMinChunkSize and kMaxChunkSize, so the division is defined
  // and a chunk fits in the payload. For 10000 bytes in chunks of 4096 there are two full writes
  // and one of 1808.
  auto payload = iobuffer::Payload();
  auto data = [&](int64_t n) {
    return std::span<const char>(reinterpret_cast<const char*>(payload.data()), static_cast<size_t>(n));
  };
  for (int64_t i = 0; i < size / chunk; ++i) {
    auto wrote = co_await w.Write(data(chunk));
    countWrite(m, wrote ? static_cast<int64_t>(*wrote) : 0, wrote.error(), true);
    if (!wrote) co_return;
  }
  if (int64_t rest = size % chunk; rest > 0) {
    auto wrote = co_await w.Write(data(rest));
    // The remainder adds to the byte total but not to WriteCount, which counts full chunks only.
    countWrite(m, wrote ? static_cast<int64_t>(*wrote) : 0, wrote.error(), false);
  }
}

// The copy loop: the record grants each chunk (and counts it), the grant is
// written from the start of the payload. Returns the bytes written and the
// error that stopped the copy.
asio::awaitable<std::pair<int64_t, base::Error>> copyFromRecord(ResponseWriter& w, metrics::Metric& m,
                                                                int64_t chunk) {
  auto payload = iobuffer::Payload();
  const char* data = reinterpret_cast<const char*>(payload.data());
  int64_t copied = 0;
  for (;;) {
    auto [n, err] = m.ReadN(chunk);
    // A grant is written before err is looked at, so bytes that come together with an error or the
    // end are still sent.
    if (n > 0) {
      auto wrote = co_await w.Write(std::span<const char>(data, static_cast<size_t>(n)));
      if (!wrote) co_return std::pair{copied, wrote.error()};
      copied += static_cast<int64_t>(*wrote);
      if (static_cast<int64_t>(*wrote) != n) co_return std::pair{copied, base::NewError("short write")};
    }
    // ErrEOF is the normal end of the copy and is reported as an empty error.
    if (err == base::ErrEOF) co_return std::pair{copied, base::Error()};
    if (err) co_return std::pair{copied, err};
  }
}

// Stops sampling at an explicit point, before the final figures are set, or on leaving the
// coroutine early. Stop clears the pointer, so the destructor does nothing after an explicit call.
struct TickerStop {
  std::shared_ptr<metrics::Ticker> ticker;
  void Stop() {
    if (ticker) ticker->Stop();
    ticker.reset();
  }
  ~TickerStop() { Stop(); }
};

}  // namespace

asio::awaitable<void> SpeedTestHandler::StreamBytes(ResponseWriter& w, ServerRequest& req, std::string size,
                                                    std::string extension) {
  // All refusals are settled before the download headers are set, so each can still go out as an
  // error reply with its own status.
  auto plan = PlanDownload({size, extension}, QueryParams::FromQuery(req.Query), params_.MaxBodySize, log_);
  if (!plan) {
    co_await replyError(w, ReplyFor(plan.error()));
    co_return;
  }
  // The connection's address is parsed already; only one that is not has
  // to go through the text.
  auto remote = req.Remote.IsValid() ? base::Result<network::AddrPort>(req.Remote)
                                     : ParseRemoteAddress(req.Remote.String());
  if (!remote) {
    co_await replyError(w, ReplyFor(remote.error()));
    co_return;
  }
  std::string guid = DownloadGUID(remote->addr);
  std::string remoteText = remote->String();

  // Shared ownership lets the record outlive this coroutine in DownloadRecords.
  auto m = std::make_shared<metrics::Metric>();
  m->ID = m->GroupID = guid;
  m->Command = base::Sprintf("%s %s from %s (%lld bytes)", req.Method.c_str(), req.Path.c_str(),
                             remoteText.c_str(), static_cast<long long>(plan->size));
  m->Target = base::Sprintf("stream %s bytes to %s (chunk=%lld)", size.c_str(), remoteText.c_str(),
                            static_cast<long long>(plan->chunkSize));
  m->ContentWriteSize = plan->size;
  m->WriteStepSize = plan->chunkSize;
  m->Protocol = req.Proto;
  m->Cipher = tlsCipher(req);
  m->TLSVersion = crypto::TLSVersionFriendlyName(req.TLSVersion);
  m->Remote = *remote;
  // Set before the logger is taken on the next line, so that rlog carries the remote and GUID
  // fields.
  m->SetLogger(log_.With({{"remote", req.Method + " from " + remoteText}, {"x-request-guid", guid}}));
  auto rlog = m->Logger();

  // The rate is checked before any header is set, so that its refusal goes
  // out as a plain error reply.
  auto ticker = co_await ParseRate(req, *m, log_);
  if (!ticker) {
    rlog.Error().Err(ticker.error()).Msg("Upload: bad rate value");
    co_await replyError(w, DownloadRateRefusal(ticker.error()));
    m->Close();
    co_return;
  }
  TickerStop sampling{*ticker};

  w.SetHeader("Content-Type", plan->contentType);
  w.SetHeader("Content-Length", std::to_string(plan->size));
  w.SetHeader(kGUIDHeader, guid);
  // A failure is kept rather than returned: the record is still finished and stored, and a fetch
  // by GUID then shows the error.
  base::Error headerErr = co_await w.WriteHeader(200);
  if (req.Method == "HEAD") {
    // The head alone: nothing is sent, so there is no record to keep.
    m->Close();
    co_return;
  }

  {
    // The clock starts after the headers are written, so their cost is not part of the transfer
    // time. The lock is needed because the ticker may already be running.
    auto lock = m->Lock();
    m->TransfertStartTime = base::Time::Now();
    m->FirstResponseByte = m->TransfertStartTime;
    m->ContentWriteSize = plan->size;
  }

  if (headerErr) {
    auto lock = m->Lock();
    m->Error = headerErr;
    m->Expired = true;
  } else if (plan->oldMethod) {
    rlog.Info().Msg("using old method");
    co_await writeChunks(w, *m, plan->size, plan->chunkSize);
  } else {
    rlog.Info().Msgf("setting write deadline of %s\n", base::FormatDuration(params_.MaxDuration).c_str());
    // Failing to set the deadline is only logged; the download goes on without it.
    if (auto err = w.SetWriteDeadline(base::Clock::now() + params_.MaxDuration)) {
      rlog.Info().Err(err).Msg("cant set deadline");
    }
    auto [copied, err] = co_await copyFromRecord(w, *m, plan->chunkSize);
    auto lock = m->Lock();
    m->Error = err;
    // Sending fewer bytes than planned marks the record Expired, whether a write error, a short
    // write or the deadline stopped the copy.
    if (copied != plan->size) m->Expired = true;
  }

  // Sampling ends before the record is closed and logged, so no sample is added to the final
  // figures.
  sampling.Stop();
  m->Close();
  m->LogFinal(log_);

  // The record is published only once it is final. A fetch sent earlier with the GUID from the
  // header gets "no such guid", as does one sent after kRecordLifetime.
  if (auto err = DownloadRecords().Set(guid, m, kRecordLifetime)) {
    // A full map refuses every download of a busy server: one record a
    // second says so, with the count refused since the last one.
    if (int64_t dropped = recordDrops_.Add(base::Clock::now())) {
      rlog.Error().Err(err).Int("dropped", dropped).Msg("cant set ttl guid cache");
    }
  }
}

asio::awaitable<void> SpeedTestHandler::Upload(ResponseWriter& w, ServerRequest& req) {
  std::string remoteText = req.Remote.String();
  log_.Info().Msgf("starting Upload (%s) from %s (%lld)", req.Method.c_str(), remoteText.c_str(),
                   static_cast<long long>(req.ContentLength));

  auto m = std::make_shared<metrics::Metric>();
  m->Command = base::Sprintf("%s %s from %s (%lld)", req.Method.c_str(), req.Path.c_str(), remoteText.c_str(),
                             static_cast<long long>(req.ContentLength));
  m->Target = base::Sprintf("upload from %s, path = %s", remoteText.c_str(), req.Target.c_str());
  // No lock is needed up to here, as the ticker that shares the record has not been started.
  m->TransfertStartTime = base::Time::Now();
  m->FirstResponseByte = m->TransfertStartTime;
  m->Protocol = req.Proto;
  m->Cipher = tlsCipher(req);
  m->TLSVersion = crypto::TLSVersionFriendlyName(req.TLSVersion);
  m->SetLogger(log_.With("remote", req.Method + " from " + remoteText));
  auto rlog = m->Logger();

  auto ticker = co_await ParseRate(req, *m, log_);
  if (!ticker) {
    rlog.Error().Err(ticker.error()).Msg("Upload: bad rate value");
    co_await replyError(w, ReplyFor(ticker.error()));
    co_return;
  }
  TickerStop sampling{*ticker};

  rlog.Info().Msgf("setting read deadline of %s\n", base::FormatDuration(params_.MaxDuration).c_str());
  if (auto err = req.SetReadDeadline(base::Clock::now() + params_.MaxDuration)) {
    rlog.Info().Err(err).Msg("cant set read deadline");
  }

  // The plain copy size is used when no copy buffer is configured.
  size_t bufSize = iobuffer::CopyBufferInUse() ? static_cast<size_t>(iobuffer::CopyBufferSize())
                                                : iobuffer::kPlainCopySize;
  // At least 1 byte, because an empty span makes ReadBody return 0, which the loop takes for the
  // end of the body.
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(bufSize, 1)]);
  int64_t total = 0;
  base::Error readErr;
  for (;;) {
    // Through the mux, req is the limited request, so an oversized body shows up here as
    // ErrBodyTooLarge after the allowed bytes have been counted.
    auto n = co_await req.ReadBody(std::span<char>(buf.get(), std::max<size_t>(bufSize, 1)));
    if (!n) {
      if (n.error() != base::ErrEOF) readErr = n.error();
      break;
    }
    // A read of 0 bytes also ends the upload, so the loop cannot spin without progress.
    if (*n == 0) break;
    // Reported as data arrives, so the ticker can see progress; total is kept apart for the final
    // TotalRead.
    m->WriteN(static_cast<int64_t>(*n));
    total += static_cast<int64_t>(*n);
  }

  sampling.Stop();
  {
    auto lock = m->Lock();
    m->ElapsedTime = m->FirstResponseByte.Since();
    m->TotalRead = total;
    // A body that ended early still gets the normal metrics reply, with the reason in Error.
    m->Error = readErr;
    m->Valid = true;
  }
  // The reason a body ended early goes to the log as well as the record.
  if (readErr) rlog.Info().Err(readErr).Msg("");
  m->LogFinal(log_);

  if (auto err = co_await SendMetric(w, *m)) rlog.Error().Err(err).Msg("Upload: error writing result");
}

// Hands a download's record out once. The record is removed before it is written, so if sending
// fails it is gone, and a repeated fetch gets the same 400 as an unknown GUID.
asio::awaitable<void> SpeedTestHandler::SendCachedMetrics(ResponseWriter& w, std::string guid) {
  log_.Trace().Msgf("getting and deleting guid: %s", guid.c_str());
  auto record = DownloadRecords().Get(guid);
  if (!record || !*record) {
    co_await HTTPErrorReply(w, "no such guid (" + guid + ")", 400);
    co_return;
  }
  // Taking the record out before sending it keeps two concurrent fetches
  // from both getting it.
  if (DownloadRecords().Delete(guid)) {
    co_await HTTPErrorReply(w, "no such guid (" + guid + ")", 400);
    co_return;
  }
  base::Error err = co_await SendMetric(w, **record);
  if (err) (*record)->Logger().Error().Err(err).Msg("Upload: error writing result");
}

}  // namespace tarvik

/*
 * Serves the files of one directory over HTTP through coroutines. FileServer packs the directory
 * and prefix into a shared constant root; serveFile then checks prefix and method, maps the
 * request path to a file name and lets stat choose between a redirect, a file, an index.html and a
 * listing. Blocking system calls go through base::Blocking and hand errno back as a value, which
 * fileError turns into a reply.
 */
#include "http/server/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/loops.h"
#include "base/text.h"
#include "http/server/router.h"

namespace asio = boost::asio;

namespace http {

namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Extensions here must be lower case and start with a dot, or the lookup never matches them.
constexpr ExtensionType kContentTypes[] = {
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

std::string_view ContentTypeByExtension(std::string_view extension) {
  // Lowering the argument once lets a plain comparison ignore case: .JPG becomes .jpg and gives
  // image/jpeg.
  std::string ext = base::ToLower(extension);
  for (const auto& entry : kContentTypes) {
    if (entry.extension == ext) return entry.type;
  }
  return {};
}


namespace {

struct FileRoot {
  std::string directory;
  std::string prefix;
};

// A redirect relative to the request path, as file servers send them.
asio::awaitable<void> localRedirect(ServerRequest& req, ResponseWriter& w, std::string location) {
  // A relative Location that names a path drops the query of the request, so it is added back
  // here.
  if (!req.Query.empty()) location += "?" + req.Query;
  w.SetHeader("Location", location);
  co_await w.WriteHeader(301);
}

// A path that cannot be resolved counts as absent, a denied permission gives 403, and any other
// errno, such as EIO, gives 500.
asio::awaitable<void> fileError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    co_await NotFound(w);
  } else if (err == EACCES || err == EPERM) {
    co_await HTTPErrorReply(w, "403 Forbidden", 403);
  } else {
    co_await HTTPErrorReply(w, "500 Internal Server Error", 500);
  }
}

// The last segment without trailing slashes: /docs/api/ gives api, and a lone slash gives an empty
// name.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file system is never touched from an event loop: every call below
// runs on the blocking pool.
struct FileStat {
  int err = 0;  // errno of the failed call, 0 on success
  struct stat st {};
};

FileStat statPath(const std::string& path) {
  FileStat r;
  // errno belongs to the thread, so it is saved here, on the pool thread that made the call.
  if (::stat(path.c_str(), &r.st) != 0) r.err = errno;
  return r;
}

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
    // fstat asks the descriptor, not the path, so type and size belong to the very file that will
    // be read.
    r.info.err = errno;
  } else if (!S_ISREG(r.info.st.st_mode)) {
    r.info.err = ENOENT;
  }
  // From here on fd is open exactly when err is 0, so a caller has something to close only after
  // success.
  if (r.info.err != 0 && r.fd >= 0) {
    ::close(r.fd);
    r.fd = -1;
  }
  return r;
}

asio::awaitable<void> sendFile(ServerRequest& req, ResponseWriter& w, const std::string& file) {
  auto open = [file] { return openRegular(file); };
  auto opened = co_await base::Blocking(std::move(open));
  if (opened.info.err != 0) {
    co_await fileError(w, opened.info.err);
    co_return;
  }
  FdCloser f{opened.fd};
  const struct stat& st = opened.info.st;
  std::string_view name = baseName(file);
  size_t dot = name.rfind('.');
  std::string_view type = dot == std::string_view::npos ? std::string_view() : ContentTypeByExtension(name.substr(dot));
  w.SetHeader("Content-Type", type.empty() ? kOctetStream : type);
  w.SetHeader("Content-Length", std::to_string(st.st_size));
  // HEAD stops only here, with the file already opened, so it meets the same open errors and sends
  // the same type and length as GET.
  if (auto err = co_await w.WriteHeader(200); err || req.Method == "HEAD") co_return;

  // The lower bound of 1 covers an empty file, for which the loop below never runs.
  std::vector<char> buf(static_cast<size_t>(std::clamp<off_t>(st.st_size, 1, 256 * 1024)));
  for (off_t left = st.st_size; left > 0;) {
    // Reading stops at the announced size even if the file grows meanwhile. A file of 600 KiB with
    // full reads takes three: 256, 256 and 88 KiB.
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
    auto read = [fd = f.fd, data = buf.data(), want] { return ::read(fd, data, want); };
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
    for (std::filesystem::directory_iterator it(dir, err), end; !err && it != end; it.increment(err)) {
      std::string name = it->path().filename().string();
      // Kept apart from err, so that an entry whose type cannot be read is listed without a slash
      // instead of ending the loop.
      std::error_code dirEc;
      if (it->is_directory(dirEc)) name += '/';
      found.push_back(std::move(name));
    }
    return std::pair{err, std::move(found)};
  };
  auto [ec, names] = co_await base::Blocking(std::move(list));
  // An error midway lands here too: the names found so far are dropped, not shown as a complete
  // listing.
  if (ec) {
    co_await fileError(w, ec.value());
    co_return;
  }
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = EscapePath(name);
    // A colon in the first segment would read as a scheme.
    if (size_t colon = href.find(':'); colon != std::string::npos && colon < href.find('/')) href = "./" + href;
    body += "<a href=\"" + href + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (auto err = co_await w.WriteHeader(200); err || head) co_return;
  (void)co_await w.Write(body);
}

asio::awaitable<void> serveFile(std::shared_ptr<const FileRoot> root, ServerRequest& req, ResponseWriter& w) {
  if (!req.Path.starts_with(root->prefix)) {
    co_await NotFound(w);
    co_return;
  }
  bool head = req.Method == "HEAD";
  if (req.Method != "GET" && !req.Method.empty() && !head) {
    w.SetHeader("Allow", "GET, HEAD");
    co_await HTTPErrorReply(w, "405 method not allowed", 405);
    co_return;
  }
  // With the prefix /static/, the path /static/css/a.css becomes /css/a.css.
  std::string url = "/" + req.Path.substr(root->prefix.size());
  // The system calls take C strings, which end at the first NUL, so the name opened would differ
  // from the one requested.
  if (url.find('\0') != std::string::npos) {
    co_await NotFound(w);
    co_return;
  }
  // Gives a directory's index a single address: /docs/index.html goes to /docs/, without looking
  // whether the file exists.
  if (url.ends_with("/index.html")) {
    co_await localRedirect(req, w, "./");
    co_return;
  }
  // Cleaning a rooted path drops every "..", so the name stays inside the
  // directory whatever the request says.
  std::string file = root->directory + CleanRooted(url);
  auto stat = [file] { return statPath(file); };
  auto found = co_await base::Blocking(std::move(stat));
  if (found.err != 0) {
    co_await fileError(w, found.err);
    co_return;
  }
  if (S_ISDIR(found.st.st_mode)) {
    // The listing's links are relative, so the address must end in a slash: from /docs, a link to
    // a.txt would lead to /a.txt instead of /docs/a.txt.
    if (!url.ends_with('/')) {
      co_await localRedirect(req, w, EscapePath(std::string(baseName(url))) + "/");
      co_return;
    }
    std::string index = file + (file.ends_with('/') ? "" : "/") + "index.html";
    auto statIndex = [index] { return statPath(index); };
    auto indexFound = co_await base::Blocking(std::move(statIndex));
    if (indexFound.err == 0 && S_ISREG(indexFound.st.st_mode)) {
      co_await sendFile(req, w, index);
    } else {
      co_await listDirectory(w, head, file);
    }
    co_return;
  }
  if (url.ends_with('/')) {
    // Undoes a slash after a file name: seen from /docs/a.txt/, the target ../a.txt is
    // /docs/a.txt.
    co_await localRedirect(req, w, "../" + EscapePath(std::string(baseName(url))));
    co_return;
  }
  co_await sendFile(req, w, file);
}

}  // namespace

Handler FileServer(std::string directory, std::string prefix) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  // Each serveFile coroutine takes its own reference to the root, which therefore outlives the
  // handler if a request is still running.
  auto root = std::make_shared<const FileRoot>(FileRoot{std::move(directory), std::move(prefix)});
  return [root](ServerRequest& req, ResponseWriter& w) { return serveFile(root, req, w); };
}

}  // namespace http

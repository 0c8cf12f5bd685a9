/*
 * Builds the head of an outgoing request, gathers the response head of a multiplexed stream, and
 * runs the redirect loop over a RoundTripper. MakeRequestHead works out path, fields and length,
 * and RequestFields turns that into the pseudo-field form. On the way back StreamResponseHead
 * expects Begin, then Add for each field, then End, and Response once gotHead is set.
 * HTTPClient::Do sends a request, returns the answer unless it redirects with a Location, and
 * otherwise builds the next request from the last one.
 */
#include "http/client/roundtrip.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "http/common/types.h"

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace http {

const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");

namespace {

// A redirect's body up to this size is read away so that the connection
// can carry the next request; a longer one closes it.
constexpr int64_t kMaxDrainBytes = 2048;

// "Get", "Put", "Post": the operation word of client errors.
std::string opWord(std::string_view method) {
  std::string s = base::ToLower(method);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// The first match wins; an absent header and one with an empty value both give an empty string.
std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

asio::awaitable<base::Result<std::string>> ReadBody(HTTPResponse& res, std::size_t limit) {
  std::string body;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = co_await res.ReadSome(chunk);
    if (!n) {
      if (base::IsError(n.error(), base::ErrEOF)) break;
      co_return n.error();
    }
    if (*n == 0) break;
    // Checked before appending, so body never grows past limit: with limit 10, ten bytes pass and
    // an eleventh fails the whole read.
    if (body.size() + *n > limit) co_return ErrBodyTooLarge;
    body.append(chunk.data(), *n);
  }
  co_return body;
}

asio::awaitable<base::Result<std::span<const char>>> ResponseBodyReader::Read(std::span<char> buf) {
  auto n = co_await res_.ReadSome(buf);
  if (!n) co_return n.error();
  // The result is a view into buf, valid only as long as buf is; the end of the body shows as an
  // empty span.
  co_return std::span<const char>(buf.data(), *n);
}

RequestHead MakeRequestHead(const HTTPRequest& req) {
  RequestHead h;
  h.path = req.url.encoded_path().empty() ? "/" : std::string(req.url.encoded_path());
  if (req.url.has_query()) h.path += "?" + std::string(req.url.encoded_query());
  // A body maker with contentLength 0 counts as no body, which also drops Expect below.
  h.hasBody = req.body != nullptr && req.contentLength > 0;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFold(k, "Expect")) {
      if (!h.hasBody) continue;
      h.expectContinue = base::EqualFold(v, "100-continue");
    }
    if (v.empty()) continue;
    h.fields.emplace_back(k, v);
  }
  // PUT and POST declare a length even without a body ("Content-Length: 0"); a GET without a body
  // sends none.
  if (h.hasBody || req.method == "PUT" || req.method == "POST") {
    h.fields.emplace_back("Content-Length", std::to_string(h.hasBody ? req.contentLength : 0));
  }
  return h;
}

std::vector<std::pair<std::string, std::string>> RequestFields(const HTTPRequest& req, const RequestHead& head,
                                                               const HTTPClientTrace* trace) {
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back(":method", req.method);
  f.emplace_back(":scheme", std::string(req.url.scheme()));
  f.emplace_back(":authority", std::string(req.url.encoded_host_and_port()));
  f.emplace_back(":path", head.path);
  for (const auto& [k, v] : head.fields) {
    std::string name = base::ToLower(k);
    // HTTP/2 and HTTP/3 forbid connection-specific fields, and the host already travels in
    // :authority.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
        name == "host" || name == "proxy-connection") {
      continue;
    }
    f.emplace_back(std::move(name), v);
  }
  if (trace && trace->WroteHeaderField) {
    for (const auto& [k, v] : f) trace->WroteHeaderField(k, v);
  }
  if (trace && trace->WroteHeaders) trace->WroteHeaders();
  return f;
}

void StreamResponseHead::Begin() {
  // Interim answers begin a head too, so the flag lets the trace event fire once per stream.
  if (firstByte) return;
  firstByte = true;
  if (trace && trace->GotFirstResponseByte) trace->GotFirstResponseByte();
}

bool StreamResponseHead::Add(std::string_view name, std::string_view value, std::size_t limit) {
  if (gotHead) return true;
  // A field ":status" with value "200" counts 7 + 3 + 32 = 42. End does not reset size, so interim
  // heads and the final one share a single limit.
  size += name.size() + value.size() + 32;
  if (size > limit) return false;
  if (name == ":status") {
    status = std::atoi(std::string(value).c_str());
  } else if (name.empty() || name[0] != ':') {
    headers.emplace_back(name, value);
  }
  return true;
}

void StreamResponseHead::End(std::string_view proto) {
  if (gotHead) return;
  if (status >= 100 && status < 200) {
    // Text reads status and headers, so the trace has to be called before both are cleared for the
    // next head.
    if (trace && trace->Got1xxResponse) trace->Got1xxResponse(status, Text(proto));
    // Another interim status, such as 103, leaves got100 as it was.
    got100 |= status == 100;
    status = 0;
    headers.clear();
    return;
  }
  gotHead = true;
}

std::string StreamResponseHead::Text(std::string_view proto) const {
  std::string t =
      std::string(proto) + " " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  for (const auto& [k, v] : headers) t.append(k).append(": ").append(v).append("\r\n");
  return t;
}

std::unique_ptr<HTTPResponse> StreamResponseHead::Response(const HTTPRequest& req, std::string_view proto,
                                                           bool bodyEnded) {
  auto res = std::make_unique<HTTPResponse>();
  res->status = status;
  res->reason = std::string(StatusText(status));
  res->proto = std::string(proto);
  res->headerText = Text(proto);
  // Text above needs the fields, so they move only now; the Content-Length lookup below reads them
  // from res.
  res->headers = std::move(headers);
  res->url = req.url;
  int64_t length = -1;
  if (auto cl = res->Header("Content-Length"); !cl.empty()) length = std::strtoll(cl.c_str(), nullptr, 10);
  // A HEAD answer declaring 5000 bytes gets length 0. When the body ended with the head, only an
  // undeclared length becomes 0; a declared one stays.
  if (req.method == "HEAD" || (bodyEnded && length < 0)) length = 0;
  res->contentLength = length;
  return res;
}

base::Error StreamFailure(const base::ContextPtr& ctx, base::Error err) {
  if (ctx->IsDone()) return ctx->Err();
  return err;
}

base::Error CheckRequestURL(const boost::urls::url& url) {
  std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("unsupported protocol scheme %s", base::Quote(scheme).c_str());
  }
  if (url.encoded_host().empty()) return base::NewError("http: no Host in request URL");
  return base::Error();
}

std::vector<std::string> ClientALPN(int httpVersion) {
  if (httpVersion == 2) return {"h2"};
  return {"http/1.1"};
}

std::string HTTPResponse::Status() const { return std::to_string(status) + " " + reason; }

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

asio::awaitable<base::Result<std::size_t>> HTTPResponse::ReadSome(std::span<char> buf) {
  if (!body) co_return size_t{0};
  co_return co_await body->ReadSome(buf);
}

// ---------------------------------------------------------------------------
// Client

asio::awaitable<base::Result<std::unique_ptr<HTTPResponse>>> HTTPClient::Do(
    base::ContextPtr ctx, const HTTPRequest& original, const HTTPClientTrace* trace) {
  // A copy that each hop replaces. The body is a maker of sources, so a 307 or 308 can produce the
  // upload afresh.
  HTTPRequest req = original;
  std::vector<urls::url> via;
  for (;;) {
    auto res = co_await transport_->RoundTrip(ctx, req, trace);
    if (!res.ok()) {
      co_return base::Wrapf(res.error(), "%s \"%s\": %w", opWord(req.method).c_str(),
                            std::string(req.url.buffer()).c_str());
    }
    auto& r = **res;
    int st = r.status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string location = redirect ? r.Header("Location") : std::string();
    // A redirect status without a Location goes to the caller as an ordinary response.
    if (!redirect || location.empty()) co_return std::move(*res);

    auto ref = urls::parse_uri_reference(location);
    if (!ref) {
      co_return base::Errorf("%s \"%s\": failed to parse Location header %s: %s", opWord(req.method).c_str(),
                             std::string(req.url.buffer()).c_str(), base::Quote(location).c_str(),
                             ref.error().message().c_str());
    }
    urls::url next;
    if (auto rv = urls::resolve(req.url, *ref, next); !rv) {
      co_return base::Errorf("%s \"%s\": failed to resolve Location %s", opWord(req.method).c_str(),
                             std::string(req.url.buffer()).c_str(), base::Quote(location).c_str());
    }
    // CheckRequestURL compares the scheme exactly, so "HTTPS" from a Location must become "https"
    // first.
    next.normalize_scheme();
    // A short body is read away so the connection can be used again.
    if (r.contentLength >= 0 && r.contentLength <= kMaxDrainBytes) {
      char sink[kMaxDrainBytes];
      for (;;) {
        auto n = co_await r.ReadSome(sink);
        // A failed read only ends the draining; this body is being discarded, so the redirect goes
        // on.
        if (!n.ok() || *n == 0) break;
      }
    }
    r.Close();

    via.push_back(req.url);
    HTTPRequest nreq = req;
    nreq.url = next;
    // HEAD stays HEAD, and 307 and 308 skip this block, keeping method and body.
    if ((st == 301 || st == 302 || st == 303) && req.method != "GET" && req.method != "HEAD") {
      nreq.method = "GET";
      nreq.body = nullptr;
      nreq.contentLength = 0;
      std::erase_if(nreq.headers, [](const auto& h) {
        return base::EqualFold(h.first, "Expect") || base::EqualFold(h.first, "Content-Type");
      });
    }
    if (checkRedirect_) {
      // via already holds the URL just answered, so it has one entry at the first redirect. A
      // refusal is reported with the method before any rewrite and the new URL.
      if (auto err = checkRedirect_(nreq, via); err) {
        co_return base::Wrapf(err, "%s \"%s\": %w", opWord(req.method).c_str(), std::string(next.buffer()).c_str());
      }
    }
    req = std::move(nreq);
  }
}

}  // namespace http

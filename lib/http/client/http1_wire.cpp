/*
 * Collects bytes from a client connection until a blank line closes the response head, then turns
 * such a block into status, fields and the facts that decide how its body is framed. The reader
 * hands back a length counted from the start of the buffer and leaves the read position at zero,
 * so consuming the head is up to its caller.
 */
#include "http/client/http1_wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace http {

asio::awaitable<base::Result<size_t>> ReadHeaderBlock(ClientConn& c, const base::ContextPtr& ctx,
                                                      bool* sawByte) {
  // Move what is left to the front.
  if (c.rpos > 0) {
    std::memmove(c.rbuf.data(), c.rbuf.data() + c.rpos, c.rend - c.rpos);
    c.rend -= c.rpos;
    c.rpos = 0;
  }
  size_t scanned = 0;
  for (;;) {
    std::string_view have(c.rbuf.data(), c.rend);
    // Steps back three bytes because a terminator can straddle two reads: with 10 bytes scanned
    // that end in \r\n\r, the next search starts at 7 and matches once \n arrives.
    auto pos = have.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (pos != std::string_view::npos) co_return pos + 4;
    auto lf = have.find("\n\n", scanned > 1 ? scanned - 1 : 0);
    if (lf != std::string_view::npos) co_return lf + 2;
    scanned = c.rend;
    if (c.rend == c.rbuf.size()) {
      if (c.rbuf.size() >= kMaxHeaderBytes) co_return base::NewError("net/http: server response headers exceeded the limit");
      c.rbuf.resize(c.rbuf.size() * 2);
    }
    auto [ec, n] = co_await c.ReadRaw(std::span<char>(c.rbuf.data() + c.rend, c.rbuf.size() - c.rend));
    if (ec) co_return ConnError(ctx, "read", c, ec);
    if (n > 0 && sawByte) *sawByte = true;
    c.rend += n;
  }
}


base::Result<ParsedHeader> ParseHeader(std::string_view block, std::string_view method) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  p.skip(method == "HEAD");
  p.body_limit(boost::none);
  boost::system::error_code ec;
  p.put(asio::buffer(block.data(), block.size()), ec);
  // A block cut short gives need_more, which passes here and is caught by the is_header_done check
  // below.
  if (ec && ec != bhttp::error::need_more) {
    return base::Errorf("net/http: HTTP/1.x transport connection broken: malformed HTTP response (%s)",
                        ec.message().c_str());
  }
  if (!p.is_header_done()) return base::NewError("net/http: HTTP/1.x transport connection broken: malformed HTTP response");
  ParsedHeader h;
  auto& m = p.get();
  h.status = m.result_int();
  h.reason = std::string(m.reason());
  h.version = m.version();
  h.fields = m.base();
  if (auto cl = p.content_length()) h.contentLength = *cl;
  h.chunked = p.chunked();
  h.keepAlive = p.keep_alive();
  h.noBody = p.is_done();
  // A 200 with neither length nor chunking sets this, while a 204 or a Content-Length of 0 already
  // counts as done and sets noBody.
  h.needEOF = !h.noBody && !h.chunked && !h.contentLength;
  return h;
}

}  // namespace http

/*
 * Moves a stream from a reader to a writer piece by piece, awaiting each write before the next
 * read, so one buffer suffices and a slow writer holds the reader back. Both CopyAsync forms run
 * the same loop and differ in whether the buffer may grow. LimitedReader caps a source by wrapping
 * it.
 */
#include "iobuffer/async_copy.h"

#include <algorithm>

namespace asio = boost::asio;

namespace iobuffer {

namespace {

// The copy loop; with growing, buf is that vector, which grows up to
// maxBuffer after each read that filled it.
asio::awaitable<CopyResult> copy(AsyncWriter& dst, AsyncReader& src, std::span<char> buf,
                                 std::vector<char>* growing, std::size_t maxBuffer) {
  CopyResult r;
  const bool stable = src.Stable();
  for (;;) {
    auto data = co_await src.Read(buf);
    if (!data) {
      if (data.error() != base::ErrEOF) r.err = data.error();
      co_return r;
    }
    if (data->empty()) co_return r;
    std::string_view piece(data->data(), data->size());
    base::Result<std::size_t> wrote = std::size_t{0};
    if (stable) {
      wrote = co_await dst.WriteStable(piece);
    } else {
      wrote = co_await dst.Write(piece);
    }
    if (!wrote) {
      r.err = wrote.error();
      co_return r;
    }
    r.written += static_cast<int64_t>(*wrote);
    if (*wrote != data->size()) {
      r.err = base::NewError("short write");
      co_return r;
    }
    if (growing && data->size() == buf.size() && buf.size() < maxBuffer) {
      // With maxBuffer at 100 KiB the sizes run 16, 64, 100 KiB.
      growing->resize(std::min(buf.size() * 4, maxBuffer));
      // resize may move the storage, so the span is taken anew; the piece read into the old one is
      // already written.
      buf = *growing;
    }
  }
}

}  // namespace

asio::awaitable<CopyResult> CopyAsync(AsyncWriter& dst, AsyncReader& src, std::span<char> buf) {
  return copy(dst, src, buf, nullptr, 0);
}

asio::awaitable<CopyResult> CopyAsync(AsyncWriter& dst, AsyncReader& src, std::vector<char>& buf,
                                      std::size_t maxBuffer) {
  if (buf.empty()) buf.resize(std::min(kFirstGrowingBuffer, maxBuffer));
  return copy(dst, src, buf, &buf, maxBuffer);
}

asio::awaitable<base::Result<std::span<const char>>> LimitedReader::Read(std::span<char> buf) {
  if (left_ <= 0) co_return std::span<const char>();
  // With 10 bytes left and a 4096-byte buffer, src_ is offered 10, so bytes past the limit stay
  // unread.
  buf = buf.first(static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size()))));
  auto data = co_await src_.Read(buf);
  if (data) left_ -= static_cast<int64_t>(data->size());
  co_return data;
}

}  // namespace iobuffer

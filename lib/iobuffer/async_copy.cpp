#include "iobuffer/async_copy.h"

#include <algorithm>

namespace asio = boost::asio;

namespace iobuffer {

asio::awaitable<CopyResult> CopyAsync(AsyncWriter& dst, AsyncReader& src, std::span<char> buf) {
  CopyResult r;
  for (;;) {
    auto data = co_await src.Read(buf);
    if (!data) {
      if (data.error() != base::ErrEOF) r.err = data.error();
      co_return r;
    }
    if (data->empty()) co_return r;
    auto wrote = co_await dst.Write(std::string_view(data->data(), data->size()));
    if (!wrote) {
      r.err = wrote.error();
      co_return r;
    }
    r.written += static_cast<int64_t>(*wrote);
    if (*wrote != data->size()) {
      r.err = base::NewError("short write");
      co_return r;
    }
  }
}

asio::awaitable<base::Result<std::span<const char>>> LimitedReader::Read(std::span<char> buf) {
  if (left_ <= 0) co_return std::span<const char>();
  buf = buf.first(static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size()))));
  auto data = co_await src_.Read(buf);
  if (data) left_ -= static_cast<int64_t>(data->size());
  co_return data;
}

}  // namespace iobuffer

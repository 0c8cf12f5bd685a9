// The one counted copy of every transfer: a coroutine source and
// destination and the loop between them. The counting end is the transfer
// record (metrics::RecordSource, metrics::RecordSink); pacing and size caps
// are wrappers around either end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace iobuffer {

class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  // The next bytes of the stream, at most buf.size(): read into buf (a
  // prefix of it), or bytes of the reader's own that stay valid until the
  // next call (the shared payload: nothing is copied). Empty, or
  // base::ErrEOF, at the end of the stream.
  virtual boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) = 0;
};

class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  // All of data, or an error: the count written.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) = 0;
};

struct CopyResult {
  int64_t written = 0;
  base::Error err;  // none when the source ended
};

// Copies src to dst through buf until src ends or a call fails; a write
// shorter than its read fails with "short write".
boost::asio::awaitable<CopyResult> CopyAsync(AsyncWriter& dst, AsyncReader& src, std::span<char> buf);

// At most limit bytes of src, then its end.
class LimitedReader final : public AsyncReader {
 public:
  LimitedReader(AsyncReader& src, int64_t limit) : src_(src), left_(limit) {}
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;

 private:
  AsyncReader& src_;
  int64_t left_;
};

}  // namespace iobuffer

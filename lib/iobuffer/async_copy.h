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
#include <vector>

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
  // True when the bytes it hands out of its own stay valid and unchanged
  // for as long as the program runs (the shared payload): a writer may
  // send straight from them, without a copy.
  virtual bool Stable() const { return false; }
};

class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  // All of data, or an error: the count written.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) = 0;
  // Write for the bytes of a Stable reader: a writer that can send
  // straight from them (and keep them until the peer acknowledged them,
  // instead of a copy of its own) does so; the others write them as any.
  virtual boost::asio::awaitable<base::Result<std::size_t>> WriteStable(std::string_view data) {
    return Write(data);
  }
};

struct CopyResult {
  int64_t written = 0;
  base::Error err;  // none when the source ended
};

// Copies src to dst through buf until src ends or a call fails; a write
// shorter than its read fails with "short write". The bytes of a Stable
// source go to the writer's WriteStable.
boost::asio::awaitable<CopyResult> CopyAsync(AsyncWriter& dst, AsyncReader& src, std::span<char> buf);

// The first size of a growing copy buffer.
inline constexpr std::size_t kFirstGrowingBuffer = 16 * 1024;

// CopyAsync through a buffer that grows as data arrives, so that a peer
// that sends little holds little: an empty one starts at
// kFirstGrowingBuffer, and each read that fills it makes it four times
// larger, up to maxBuffer.
boost::asio::awaitable<CopyResult> CopyAsync(AsyncWriter& dst, AsyncReader& src, std::vector<char>& buf,
                                             std::size_t maxBuffer);

// At most limit bytes of src, then its end.
class LimitedReader final : public AsyncReader {
 public:
  LimitedReader(AsyncReader& src, int64_t limit) : src_(src), left_(limit) {}
  boost::asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override;
  bool Stable() const override { return src_.Stable(); }

 private:
  AsyncReader& src_;
  int64_t left_;
};

}  // namespace iobuffer

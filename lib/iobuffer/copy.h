// Copying a byte stream from a reader to a writer, through a buffer of the
// size chosen by UseBuffer when one is in effect.
//
// This is the synchronous form, for sources and destinations whose calls
// block (files, memory, adapters over bodies already received); asynchronous
// copies over sockets are built on top of the same rules in the transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/writer.h"

namespace iobuffer {

// A byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf and returns how many. 0 for a
  // non-empty buf means the end of the stream. A reader may also report its
  // end as base::ErrEOF; Copy takes that as the end, not as a failure.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// A source that writes itself to a writer; Copy lets it do the transfer.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual base::Result<int64_t> WriteTo(base::Writer& dst) = 0;
};

// A destination that reads a reader to its end; Copy lets it do the transfer.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual base::Result<int64_t> ReadFrom(Reader& src) = 0;
};

// The buffer size of a copy while no copy buffer size is in effect.
inline constexpr std::size_t kPlainCopySize = 32 * 1024;

// Copies from src to dst until src ends or a call fails, and returns the
// number of bytes written. A src that is a WriterTo, or else a dst that is a
// ReaderFrom, does the transfer itself. Otherwise, with a copy buffer size in
// effect (UseBuffer), each read takes at most that size into a buffer of that
// size owned by this call; without one the buffer is kPlainCopySize bytes.
// The end of src is not an error; on an error the count is not returned, so
// callers that need it count through their writer.
base::Result<int64_t> Copy(base::Writer& dst, Reader& src);

// Copy with a buffer of the caller's (kPlainCopySize bytes when buf is
// empty); the copy buffer size setting plays no part.
base::Result<int64_t> CopyBuffer(base::Writer& dst, Reader& src, std::span<char> buf);

}  // namespace iobuffer

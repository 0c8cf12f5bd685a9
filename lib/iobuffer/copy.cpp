#include "iobuffer/copy.h"

#include <memory>
#include <string_view>

#include "iobuffer/iobuffer.h"

namespace iobuffer {

namespace {

const base::Error errShortWrite = base::NewError("short write");
const base::Error errInvalidWrite = base::NewError("invalid write result");
const base::Error errInvalidRead = base::NewError("invalid read result");

// The copy loop proper, once neither side offered to do the transfer.
base::Result<int64_t> copyThrough(base::Writer& dst, Reader& src, std::span<char> buf) {
  int64_t written = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) {
      if (base::IsError(n.error(), base::ErrEOF)) return written;
      return n.error();
    }
    if (*n == 0) return written;
    if (*n > buf.size()) return errInvalidRead;
    auto w = dst.Write(std::string_view(buf.data(), *n));
    if (!w.ok()) return w.error();
    if (*w > *n) return errInvalidWrite;
    written += static_cast<int64_t>(*w);
    if (*w < *n) return errShortWrite;
  }
}

// The transfer done by one of the two sides, when either offers to.
bool delegated(base::Writer& dst, Reader& src, base::Result<int64_t>& result) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) {
    result = wt->WriteTo(dst);
    return true;
  }
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) {
    result = rf->ReadFrom(src);
    return true;
  }
  return false;
}

base::Result<int64_t> copyWithSize(base::Writer& dst, Reader& src, std::size_t size) {
  base::Result<int64_t> result = int64_t{0};
  if (delegated(dst, src, result)) return result;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  return copyThrough(dst, src, {buf.get(), size});
}

}  // namespace

base::Result<int64_t> Copy(base::Writer& dst, Reader& src) {
  // A size below 1 cannot carry data; it counts as no size in effect.
  if (CopyBufferInUse() && CopyBufferSize() > 0) {
    return copyWithSize(dst, src, static_cast<std::size_t>(CopyBufferSize()));
  }
  return copyWithSize(dst, src, kPlainCopySize);
}

base::Result<int64_t> CopyBuffer(base::Writer& dst, Reader& src, std::span<char> buf) {
  if (buf.empty()) return copyWithSize(dst, src, kPlainCopySize);
  base::Result<int64_t> result = int64_t{0};
  if (delegated(dst, src, result)) return result;
  return copyThrough(dst, src, buf);
}

}  // namespace iobuffer

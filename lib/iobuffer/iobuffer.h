// The shared payload buffer every generated transfer sends prefixes of, and
// the copy buffer size chosen by the global -buffer option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace iobuffer {

inline constexpr int64_t kPayloadSize = 4 * 1024 * 1024;

// Fills the payload with pseudo-random bytes (once; later calls do nothing).
void InitPayload();
// The 4 MiB payload; InitPayload must have run.
std::span<const unsigned char> Payload();

// The buffer size of a copy while no copy buffer size is in effect.
inline constexpr std::size_t kPlainCopySize = 32 * 1024;

// Selects the copy buffer size: negative means the maximum (4 MiB); above
// the maximum fails with "buffer size is too big, max is 4194304". Returns
// the size in effect.
base::Result<int64_t> UseBuffer(int64_t size);
// The copy buffer size and whether copies go through a buffer of that size.
int64_t CopyBufferSize();
bool CopyBufferInUse();

}  // namespace iobuffer

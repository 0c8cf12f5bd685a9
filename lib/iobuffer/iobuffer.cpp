#include "iobuffer/iobuffer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/mman.h>

namespace iobuffer {

namespace {

unsigned char* payload = nullptr;
std::once_flag payloadOnce;

// The payload lives in 2 MiB-aligned memory with transparent huge pages
// asked for: two page faults instead of a thousand when it is filled (about
// 10 ms less at start-up), and fewer TLB misses when it is sent.
unsigned char* allocatePayload() {
  constexpr size_t huge = 2 * 1024 * 1024;
  size_t size = static_cast<size_t>(kPayloadSize) + huge;
  void* raw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    static unsigned char fallback[kPayloadSize];
    return fallback;
  }
  auto p = (reinterpret_cast<uintptr_t>(raw) + huge - 1) & ~(uintptr_t(huge) - 1);
  auto* aligned = reinterpret_cast<unsigned char*>(p);
  madvise(aligned, static_cast<size_t>(kPayloadSize), MADV_HUGEPAGE);
  return aligned;
}
std::atomic<int64_t> copySize{kPayloadSize};
std::atomic<bool> copyInUse{false};

// xoshiro256** seeded through splitmix64: eight random bytes per step, so
// the 4 MiB fill costs about a millisecond.
struct Xoshiro {
  uint64_t s[4];
  explicit Xoshiro(uint64_t seed) {
    for (auto& v : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      v = z ^ (z >> 31);
    }
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

}  // namespace

void InitPayload() {
  std::call_once(payloadOnce, [] {
    payload = allocatePayload();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    Xoshiro rng(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    for (int64_t i = 0; i < kPayloadSize; i += 8) {
      uint64_t v = rng.next();
      std::memcpy(payload + i, &v, 8);
    }
  });
}

std::span<const unsigned char> Payload() { return {payload, static_cast<size_t>(kPayloadSize)}; }

base::Result<int64_t> UseBuffer(int64_t size) {
  if (size > kPayloadSize) {
    return base::Errorf("buffer size is too big, max is %lld", static_cast<long long>(kPayloadSize));
  }
  if (size < 0) size = kPayloadSize;
  copySize = size;
  copyInUse = true;
  return size;
}

int64_t CopyBufferSize() { return copySize; }
bool CopyBufferInUse() { return copyInUse; }

}  // namespace iobuffer

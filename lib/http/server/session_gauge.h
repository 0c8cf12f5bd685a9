// The sessions a process serves now, by HTTP version: one count for each,
// raised when a session starts and lowered when it ends (per connection,
// never per request).
#pragma once

#include <atomic>
#include <cstdint>

namespace http {

enum class SessionKind { HTTP1, HTTP2, HTTP3 };
inline constexpr int kSessionKinds = 3;

inline std::atomic<int64_t>& ActiveSessions(SessionKind kind) {
  static std::atomic<int64_t> counts[kSessionKinds];
  return counts[static_cast<int>(kind)];
}

// Counts a session for its lifetime.
class SessionGauge {
 public:
  explicit SessionGauge(SessionKind kind) : count_(ActiveSessions(kind)) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~SessionGauge() { count_.fetch_sub(1, std::memory_order_relaxed); }
  SessionGauge(const SessionGauge&) = delete;
  SessionGauge& operator=(const SessionGauge&) = delete;

 private:
  std::atomic<int64_t>& count_;
};

}  // namespace http

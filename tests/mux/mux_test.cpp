// The stream core on its own: received bytes handed to a waiting reader or
// held, and the send queue's cursor, acknowledgements and copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mux/recv_buffer.h"
#include "mux/send_queue.h"

namespace mux {
namespace {

std::string take(RecvBuffer& b, std::size_t n) {
  std::string out(n, '\0');
  out.resize(b.Take(out));
  return out;
}

// Arrivals while a reader waits with a buffer of `room` bytes (none: no
// reader), then what the reader got and what stays held.
TEST(RecvBuffer, WaitingReaderFirstThenHeld) {
  struct Case {
    const char* name;
    std::optional<std::size_t> room;
    std::vector<std::string> arrivals;
    std::string got, held;
  } cases[] = {
      {"no reader", std::nullopt, {"abc", "de"}, "", "abcde"},
      {"fits", 8, {"abc", "de"}, "abcde", ""},
      {"overflows into the buffer", 4, {"abc", "def"}, "abcd", "ef"},
      {"empty buffer", 0, {"abc"}, "", "abc"},
  };
  for (const auto& c : cases) {
    RecvBuffer b;
    std::string got;
    if (c.room) {
      std::vector<char> buf(*c.room);
      RecvBuffer::Wait w(b, buf);
      for (const auto& a : c.arrivals) b.Put(a.data(), a.size());
      got.assign(buf.data(), w.Taken());
    } else {
      for (const auto& a : c.arrivals) b.Put(a.data(), a.size());
    }
    EXPECT_EQ(got, c.got) << c.name;
    EXPECT_EQ(b.Pending(), c.held.size()) << c.name;
    EXPECT_EQ(take(b, 100), c.held) << c.name;
  }
}

// Held bytes come before later arrivals, even for a reader that waits.
TEST(RecvBuffer, KeepsOrderBehindHeldBytes) {
  RecvBuffer b;
  b.Put("ab", 2);
  std::vector<char> buf(8);
  {
    RecvBuffer::Wait w(b, buf);
    b.Put("cd", 2);
    EXPECT_EQ(w.Taken(), 0u);
  }
  EXPECT_EQ(take(b, 3), "abc");
  EXPECT_EQ(take(b, 3), "d");
  EXPECT_EQ(b.Pending(), 0u);
}

// A wait that ends without Taken (its coroutine was cancelled) gives what
// its buffer got back, in front of what came after it.
TEST(RecvBuffer, CancelledWaitGivesBytesBack) {
  RecvBuffer b;
  {
    std::vector<char> buf(3);
    RecvBuffer::Wait w(b, buf);
    b.Put("abcde", 5);
  }
  b.Put("f", 1);
  EXPECT_EQ(take(b, 10), "abcdef");
  EXPECT_EQ(b.Drop(), 0u);
  b.Put("xy", 2);
  EXPECT_EQ(b.Drop(), 2u);
  EXPECT_EQ(b.Pending(), 0u);
}

struct Vec {
  uint8_t* base;
  std::size_t len;
};

std::string filled(const SendQueue& q, std::size_t n) {
  std::vector<Vec> v(n);
  std::string out;
  for (std::size_t i = 0, k = q.Fill(v.data(), n); i < k; i++) out.append(reinterpret_cast<char*>(v[i].base), v[i].len);
  return out;
}

TEST(SendQueue, CursorAcksAndCopies) {
  const std::string stable = "0123456789";
  SendQueue q;
  q.Borrow(std::span<const char>(stable).first(4));  // 0..4
  std::string copy = "abcdef";
  q.Copy(copy);  // 4..10
  copy.assign("XXXXXX");  // the queue holds its own bytes
  q.Borrow(std::span<const char>(stable).subspan(4));  // 10..16
  EXPECT_EQ(q.End(), 16u);
  EXPECT_EQ(q.Copied(), 6u);
  EXPECT_EQ(filled(q, 8), "0123abcdef456789");
  EXPECT_TRUE(q.Reaches(3));
  EXPECT_FALSE(q.Reaches(2));

  q.Advance(6);
  EXPECT_EQ(q.Cursor(), 6u);
  EXPECT_EQ(filled(q, 1), "cdef");
  auto [p, rest] = q.At(12);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, rest), "6789");

  // Acknowledged pieces go, the one under the cursor stays.
  EXPECT_FALSE(q.Release(5));
  q.Advance(6);
  EXPECT_EQ(q.Cursor(), 12u);
  EXPECT_TRUE(q.Release(12));
  EXPECT_EQ(q.Copied(), 0u);
  EXPECT_EQ(q.At(3).first, nullptr);
  EXPECT_EQ(filled(q, 4), "6789");

  q.Clear();
  EXPECT_EQ(filled(q, 4), "");
  q.Borrow(std::span<const char>(stable).first(2));
  EXPECT_EQ(q.End(), 18u);
  EXPECT_EQ(filled(q, 4), "01");
}

}  // namespace
}  // namespace mux

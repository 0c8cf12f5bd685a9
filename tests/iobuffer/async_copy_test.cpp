#include "iobuffer/async_copy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace iobuffer {
namespace {

// Hands out its pieces one read at a time (cut to the buffer), then its
// end: an empty read, or the error given.
struct Pieces : AsyncReader {
  std::vector<std::string> pieces;
  base::Error end;  // after the pieces
  bool own = false;  // hand out its own bytes instead of filling the buffer
  bool stable = false;  // and say that they stay as they are
  size_t next = 0;
  std::vector<size_t> offered;

  asio::awaitable<base::Result<std::span<const char>>> Read(std::span<char> buf) override {
    offered.push_back(buf.size());
    if (next == pieces.size()) {
      if (end) co_return end;
      co_return std::span<const char>();
    }
    const std::string& p = pieces[next++];
    size_t n = std::min(p.size(), buf.size());
    if (own) co_return std::span<const char>(p.data(), n);
    std::copy_n(p.data(), n, buf.data());
    co_return std::span<const char>(buf.data(), n);
  }
  bool Stable() const override { return stable; }
};

// Keeps what it is given; takes at most `most` bytes of a write, fails
// after `failAfter` writes.
struct Keep : AsyncWriter {
  std::string got;
  size_t most = SIZE_MAX;
  int failAfter = -1;
  int stableWrites = 0;
  asio::awaitable<base::Result<std::size_t>> Write(std::string_view data) override {
    if (failAfter == 0) co_return base::NewError("broken pipe");
    if (failAfter > 0) failAfter--;
    size_t n = std::min(most, data.size());
    got.append(data.substr(0, n));
    co_return n;
  }
  asio::awaitable<base::Result<std::size_t>> WriteStable(std::string_view data) override {
    stableWrites++;
    return Write(data);
  }
};

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  return *out;
}

TEST(CopyAsync, EndsAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    base::Error end;
    bool own;
    size_t most;
    int failAfter;
    std::string got;
    int64_t written;
    std::string err;
  } cases[] = {
      {"to the end", {"ab", "cde"}, {}, false, SIZE_MAX, -1, "abcde", 5, ""},
      {"own bytes", {"ab", "cde"}, {}, true, SIZE_MAX, -1, "abcde", 5, ""},
      {"EOF ends", {"ab"}, base::ErrEOF, false, SIZE_MAX, -1, "ab", 2, ""},
      {"read error", {"ab"}, base::NewError("reset"), false, SIZE_MAX, -1, "ab", 2, "reset"},
      {"write error", {"ab", "cd"}, {}, false, SIZE_MAX, 1, "ab", 2, "broken pipe"},
      {"short write", {"abcd"}, {}, false, 3, -1, "abc", 3, "short write"},
  };
  for (const auto& c : cases) {
    Pieces src;
    src.pieces = c.pieces;
    src.end = c.end;
    src.own = c.own;
    Keep dst;
    dst.most = c.most;
    dst.failAfter = c.failAfter;
    char buf[4];
    auto r = run(CopyAsync(dst, src, buf));
    EXPECT_EQ(dst.got, c.got) << c.name;
    EXPECT_EQ(r.written, c.written) << c.name;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
  }
}

TEST(LimitedReader, StopsAtTheLimitWithoutAnotherRead) {
  Pieces src;
  src.pieces = {"abcd", "efgh", "ijkl"};
  LimitedReader capped(src, 6);
  Keep dst;
  char buf[4];
  auto r = run(CopyAsync(dst, capped, buf));
  EXPECT_EQ(dst.got, "abcdef");
  EXPECT_FALSE(r.err);
  // The second read was offered 2 bytes, and no third read was made.
  EXPECT_EQ(src.offered, (std::vector<size_t>{4, 2}));
}

TEST(CopyAsync, OnlyAStableSourceGoesToWriteStable) {
  struct Case {
    std::string name;
    bool own, stable, capped;
    int stableWrites;
  } cases[] = {
      {"buffer", false, false, false, 0},
      {"own bytes", true, false, false, 0},
      {"stable bytes", true, true, false, 2},
      {"stable bytes, capped", true, true, true, 2},
  };
  for (const auto& c : cases) {
    Pieces src;
    src.pieces = {"ab", "cde"};
    src.own = c.own;
    src.stable = c.stable;
    LimitedReader capped(src, 4);
    Keep dst;
    char buf[4];
    auto r = run(CopyAsync(dst, c.capped ? static_cast<AsyncReader&>(capped) : src, buf));
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(dst.got, c.capped ? "abcd" : "abcde") << c.name;
    EXPECT_EQ(dst.stableWrites, c.stableWrites) << c.name;
  }
}

TEST(CopyAsync, GrowingBufferGrowsWithWhatFillsIt) {
  Pieces src;
  src.pieces = {std::string(16384, 'a'), "b", std::string(65536, 'c'), std::string(100000, 'd')};
  Keep dst;
  std::vector<char> buf;
  auto r = run(CopyAsync(dst, src, buf, 100000));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.written, 16384 + 1 + 65536 + 100000);
  // A full read makes it four times larger, a short one leaves it, and it
  // stops at its limit.
  EXPECT_EQ(src.offered, (std::vector<size_t>{16384, 65536, 65536, 100000, 100000}));
  EXPECT_EQ(buf.size(), 100000u);

  // One that starts at its limit stays there.
  Pieces again;
  again.pieces = {std::string(1000, 'e'), std::string(1000, 'f')};
  std::vector<char> full(1000);
  r = run(CopyAsync(dst, again, full, 1000));
  EXPECT_EQ(again.offered, (std::vector<size_t>{1000, 1000, 1000}));
}

}  // namespace
}  // namespace iobuffer

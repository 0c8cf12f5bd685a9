#include "iobuffer/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "iobuffer/iobuffer.h"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Serves data in reads of at most chunk bytes, then ends with 0 or with the
// given error, and records the size of every buffer it is offered.
class FakeReader : public iobuffer::Reader {
 public:
  explicit FakeReader(std::string data, size_t chunk = std::numeric_limits<size_t>::max(),
                      base::Error end = {})
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    offered.push_back(buf.size());
    if (pos_ == data_.size()) {
      if (end_) return end_;
      return size_t{0};
    }
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::vector<size_t> offered;

 private:
  std::string data_;
  size_t chunk_;
  base::Error end_;
  size_t pos_ = 0;
};

// Keeps what is written; fails with err, or writes one byte less than asked,
// once limit bytes have gone through.
class FakeWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    if (out.size() + data.size() > limit) {
      if (err) return err;
      data.remove_suffix(1);
    }
    out.append(data);
    return data.size();
  }

  std::string out;
  size_t limit = std::numeric_limits<size_t>::max();
  base::Error err;
};

bool allEqual(const std::vector<size_t>& v, size_t want) {
  return std::all_of(v.begin(), v.end(), [&](size_t n) { return n == want; });
}

// The buffer setting is process-wide and cannot be switched off once on, so
// the plain copy is checked in a process of its own: the death-test
// machinery runs this test alone in a fresh copy of the binary.
TEST(Copy, PlainCopyReadsIn32KiB) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto data = pattern(100000);
        FakeReader src(data);
        FakeWriter dst;
        auto n = iobuffer::Copy(dst, src);
        bool ok = !iobuffer::CopyBufferInUse() && n.ok() && *n == 100000 && dst.out == data &&
                  allEqual(src.offered, 32768);
        if (!ok) std::fprintf(stderr, "plain copy went wrong\n");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Copy, ReadsThroughTheBufferSizeInEffect) {
  struct Case {
    int64_t size;
    size_t bytes;
    size_t chunk;  // largest read the source returns
  } cases[] = {
      {1000, 5000, std::numeric_limits<size_t>::max()},
      {1000, 5500, 300},
      {1, 10, std::numeric_limits<size_t>::max()},
      {iobuffer::kPayloadSize, 5 * 1024 * 1024, std::numeric_limits<size_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(iobuffer::UseBuffer(c.size).ok());
    auto data = pattern(c.bytes);
    FakeReader src(data, c.chunk);
    FakeWriter dst;
    auto n = iobuffer::Copy(dst, src);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.bytes));
    EXPECT_TRUE(dst.out == data);
    EXPECT_TRUE(allEqual(src.offered, static_cast<size_t>(c.size)));
  }
}

TEST(Copy, CopyBufferUsesTheCallersBuffer) {
  auto data = pattern(100);
  FakeReader src(data);
  FakeWriter dst;
  char buf[7];
  auto n = iobuffer::CopyBuffer(dst, src, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100);
  EXPECT_EQ(dst.out, data);
  EXPECT_TRUE(allEqual(src.offered, 7));
}

// A source that writes itself.
class SelfWritingReader : public FakeReader, public iobuffer::WriterTo {
 public:
  using FakeReader::FakeReader;
  base::Result<int64_t> WriteTo(base::Writer& dst) override {
    called = true;
    auto n = dst.Write("from WriteTo");
    if (!n.ok()) return n.error();
    return static_cast<int64_t>(*n);
  }
  bool called = false;
};

// A destination that reads the source itself, five bytes at a time.
class SelfReadingWriter : public FakeWriter, public iobuffer::ReaderFrom {
 public:
  base::Result<int64_t> ReadFrom(iobuffer::Reader& src) override {
    called = true;
    char buf[5];
    int64_t total = 0;
    for (;;) {
      auto n = src.Read(buf);
      if (!n.ok()) return n.error();
      if (*n == 0) return total;
      out.append(buf, *n);
      total += static_cast<int64_t>(*n);
    }
  }
  bool called = false;
};

TEST(Copy, SidesThatTransferThemselves) {
  auto data = pattern(23);
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "CopyBuffer" : "Copy");
    auto copy = [&](base::Writer& dst, iobuffer::Reader& src) {
      char buf[64];
      return buffered ? iobuffer::CopyBuffer(dst, src, buf) : iobuffer::Copy(dst, src);
    };
    {
      // WriteTo is taken first, even when the destination could read.
      SelfWritingReader src(data);
      SelfReadingWriter dst;
      auto n = copy(dst, src);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 12);
      EXPECT_EQ(dst.out, "from WriteTo");
      EXPECT_TRUE(src.called);
      EXPECT_FALSE(dst.called);
      EXPECT_TRUE(src.offered.empty());
    }
    {
      FakeReader src(data);
      SelfReadingWriter dst;
      auto n = copy(dst, src);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 23);
      EXPECT_EQ(dst.out, data);
      EXPECT_TRUE(dst.called);
      EXPECT_TRUE(allEqual(src.offered, 5));
    }
  }
}

TEST(Copy, EndsAndFailures) {
  const base::Error readFailed = base::NewError("read failed");
  const base::Error writeFailed = base::NewError("write failed");
  struct Case {
    const char* name;
    base::Error end;        // how the source ends
    size_t limit;           // bytes the destination takes before it misbehaves
    base::Error writeErr;   // its error then (none: a short write)
    int64_t wantBytes;      // when no error
    std::string wantErr;
  } cases[] = {
      {"end as EOF", base::ErrEOF, std::numeric_limits<size_t>::max(), {}, 3000, ""},
      {"end wrapping EOF", base::Wrapf(base::ErrEOF, "body: %w"), std::numeric_limits<size_t>::max(), {},
       3000, ""},
      {"read error", readFailed, std::numeric_limits<size_t>::max(), {}, 0, "read failed"},
      {"write error", {}, 1500, writeFailed, 0, "write failed"},
      {"short write", {}, 1500, {}, 0, "short write"},
  };
  ASSERT_TRUE(iobuffer::UseBuffer(1000).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader src(pattern(3000), std::numeric_limits<size_t>::max(), c.end);
    FakeWriter dst;
    dst.limit = c.limit;
    dst.err = c.writeErr;
    auto n = iobuffer::Copy(dst, src);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(*n, c.wantBytes);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().Message(), c.wantErr);
    }
  }
}

}  // namespace

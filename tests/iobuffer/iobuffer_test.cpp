/*
 * Checks which copy buffer sizes are accepted and that the shared payload holds evenly spread
 * bytes. The size is one process-wide setting, so the cases act on it in turn and their order
 * matters.
 */
#include "iobuffer/iobuffer.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(UseBuffer, SizesAndLimits) {
  struct Case {
    int64_t in;
    int64_t want;
    const char* err;
  } cases[] = {
      {4194304, 4194304, ""},
      {-1, 4194304, ""},
      {65536, 65536, ""},
      {4194305, 0, "buffer size is too big, max is 4194304"},
  };
  for (const auto& c : cases) {
    auto got = iobuffer::UseBuffer(c.in);
    if (*c.err) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(iobuffer::CopyBufferSize(), c.want);
      EXPECT_TRUE(iobuffer::CopyBufferInUse());
    }
  }
  // A refused size leaves the previous one in effect.
  EXPECT_EQ(iobuffer::CopyBufferSize(), 65536);
}

TEST(Payload, FilledWithSpreadBytes) {
  iobuffer::InitPayload();
  auto p = iobuffer::Payload();
  ASSERT_EQ(p.size(), 4194304u);
  std::array<int, 256> counts{};
  // Read as unsigned char, since a negative char would index outside counts.
  for (unsigned char b : p) counts[b]++;
  // Every byte value appears close to 4194304/256 = 16384 times.
  for (int c : counts) {
    // Random bytes would stray from 16384 by about 128 (its square root), so these bounds leave
    // roughly ten times that on either side.
    EXPECT_GT(c, 15000);
    EXPECT_LT(c, 17800);
  }
}

}  // namespace

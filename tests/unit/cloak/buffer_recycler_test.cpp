// Spare buffers: a recycled buffer is handed out again for a size it can
// hold, sizes are exact, and buffers that are not worth keeping are not kept.
#include <gtest/gtest.h>

#include "cloak/buffer_recycler.hpp"

namespace vorn::cloak {
namespace {

TEST(BufferRecycler, ReusesARecycledBufferForASizeItHolds) {
  base::Bytes a = take_buffer(16384);
  EXPECT_EQ(a.size(), 16384u);
  const auto* memory = a.data();
  recycle_buffer(std::move(a));
  base::Bytes b = take_buffer(100);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b.data(), memory);
  recycle_buffer(std::move(b));
  base::Bytes c = take_buffer(16384);
  EXPECT_EQ(c.size(), 16384u) << "growing back within the capacity";
  EXPECT_EQ(c.data(), memory);
  base::Bytes larger = take_buffer(20000);
  EXPECT_EQ(larger.size(), 20000u);
  EXPECT_NE(larger.data(), memory);
}

// A kept buffer is the newest spare and would be handed out first.
TEST(BufferRecycler, DropsBuffersNotWorthKeeping) {
  for (std::size_t size : {std::size_t{16}, std::size_t{1} << 20}) {
    base::Bytes keep = take_buffer(16384);
    const auto* kept = keep.data();
    recycle_buffer(std::move(keep));
    recycle_buffer(base::Bytes(size));
    base::Bytes next = take_buffer(8);
    EXPECT_EQ(next.data(), kept) << size;
    EXPECT_EQ(next.size(), 8u);
  }
}

}  // namespace
}  // namespace vorn::cloak

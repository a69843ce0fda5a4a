// The native UDP replay window: counters in order, late within the window,
// repeated, too old, after a jump ahead; one window per sender prefix.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cloak/native_udp.hpp"
#include "cloak/replay_window.hpp"

namespace vorn::cloak {
namespace {

constexpr std::uint64_t W = ReplayWindow::kWindow;
constexpr std::uint64_t kRing = ReplayWindow::kBits;

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<WindowCase> kCases = {
    {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
    {"late within the window", {{5, true}, {3, true}, {4, true}, {0, true}, {6, true}}},
    {"repeated", {{7, true}, {7, false}, {8, true}, {7, false}, {8, false}}},
    {"repeated first counter", {{0, true}, {0, false}}},
    {"oldest the window holds, then one older", {{10000, true}, {10000 - W, true}, {10000 - W - 1, false}}},
    {"jump ahead leaves the old ones behind",
     {{0, true}, {1, true}, {1000000, true}, {2, false}, {1000000 - 1, true}, {1000000, false}, {1000001, true}}},
    // The same slot of the ring one lap later holds no stale bit.
    {"a full lap ahead", {{5, true}, {5 + kRing, true}, {5 + kRing + 1, true}, {5, false}}},
    {"a jump within the ring keeps the words it skips clean",
     {{100, true}, {100 + 3 * 64, true}, {100 + 64, true}, {100 + 2 * 64, true}, {100 + 64, false}}},
    {"the largest counter never comes from a sender", {{std::numeric_limits<std::uint64_t>::max(), false}, {0, true}}},
};

TEST(ReplayWindow, AcceptsEachRecentCounterOnce) {
  for (const auto& c : kCases) {
    ReplayWindow window;
    for (std::size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(window.accept(c.steps[i].counter), c.steps[i].accepted)
          << c.name << ", step " << i << ": counter " << c.steps[i].counter;
  }
}

TEST(ReplayWindow, SendersKeepWindowsOfTheirOwn) {
  NativeUdpReplayFilter filter;
  EXPECT_TRUE(filter.accept({1, 0}));
  EXPECT_TRUE(filter.accept({2, 0}));   // another sender's counter 0
  EXPECT_FALSE(filter.accept({1, 0}));  // the first sender's, again
  EXPECT_TRUE(filter.accept({2, 1}));
  for (std::uint32_t p = 3; p <= NativeUdpReplayFilter::kMaxPrefixes; ++p) EXPECT_TRUE(filter.accept({p, 9}));
  // A sender past the limit is refused; the ones held keep their windows.
  EXPECT_FALSE(filter.accept({99, 0}));
  EXPECT_FALSE(filter.accept({2, 1}));
  EXPECT_TRUE(filter.accept({2, 2}));
}

TEST(ReplayWindow, ReadsTheNonceOfASealedPacket) {
  auto key = std::move(derive_native_udp_key("6f1c2a4e-9b3d-4c8a-a1f0-2d7e5b9c3a10")).value();
  const auto target = base::Destination::ipv4(asio::ip::make_address_v4("127.0.0.1"));
  auto first = seal_native_udp(key, 1, target, 1, {});
  auto second = seal_native_udp(key, 1, target, 1, {});
  ASSERT_TRUE(first && second);
  const auto a = native_udp_nonce(*first), b = native_udp_nonce(*second);
  EXPECT_EQ(a.prefix, b.prefix);
  EXPECT_EQ(b.counter, a.counter + 1);
  EXPECT_EQ(a.prefix, std::uint32_t{(*first)[5]} << 24 | std::uint32_t{(*first)[6]} << 16 |
                          std::uint32_t{(*first)[7]} << 8 | (*first)[8]);
  NativeUdpReplayFilter filter;
  EXPECT_TRUE(filter.accept(b));
  EXPECT_TRUE(filter.accept(a));
  EXPECT_FALSE(filter.accept(a));
}

}  // namespace
}  // namespace vorn::cloak

// Port catalogues as tables of inclusive ranges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::client::game {

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
};

template <std::size_t N>
bool in_any(const std::array<PortRange, N>& ranges, std::uint16_t port) {
  for (const auto& r : ranges)
    if (port >= r.first && port <= r.last) return true;
  return false;
}

}  // namespace vorn::client::game

// Comparison of secret-dependent bytes whose running time does not depend on
// where they differ. Lengths are public: unequal lengths compare unequal.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::crypto {

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vorn::crypto

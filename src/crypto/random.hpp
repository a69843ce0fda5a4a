// The system random source. Treated as infallible: a failure of the source
// ends the process rather than hand out predictable bytes.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::crypto {

void fill_random(std::span<std::uint8_t> out);

}  // namespace vorn::crypto

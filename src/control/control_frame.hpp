// Control frames: a 4-byte little-endian length, then that many bytes of JSON.
// One request and one response per connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace vorn::control {

inline constexpr std::uint32_t kMaxRequestBytes = 1048576;

// Appends the length prefix and the body; false when the body cannot be
// described by a 32-bit length.
bool append_frame(base::Bytes& out, std::string_view json);

// The body length announced by a frame header.
std::uint32_t frame_length(const std::array<std::uint8_t, 4>& header);

}  // namespace vorn::control

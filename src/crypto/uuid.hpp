// The UUID text form of an upstream: 32 hexadecimal digits in either case,
// with any number of '-' anywhere. Only the digits count; nothing checks
// UUID versions or the usual 8-4-4-4-12 grouping.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace vorn::crypto {

using Uuid = std::array<std::uint8_t, 16>;

struct InvalidUuid {
  static constexpr std::string_view kMessage = "invalid UUID: expected 32 hex chars (with or without hyphens)";
  std::string_view message() const { return kMessage; }
};

base::Result<Uuid, InvalidUuid> parse_uuid(std::string_view text);

}  // namespace vorn::crypto

// Name-based UUIDs (RFC 4122 version 5, SHA-1): the same name in the same
// namespace always gives the same UUID. The adapter's GUID is derived from
// its name, so Windows keeps one network profile for it across starts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::platform {

using Uuid = std::array<std::uint8_t, 16>;  // in network byte order, as printed

// The namespace of the adapter GUIDs: a UUID of this program's own.
inline constexpr Uuid kAdapterNamespace = {0x6f, 0x1d, 0x3c, 0x2a, 0x8b, 0x47, 0x4e, 0x90,
                                           0xa2, 0xc4, 0x3d, 0x7e, 0x9f, 0x10, 0xb5, 0xa8};

// SHA-1 of `data` (FIPS 180-4).
std::array<std::uint8_t, 20> sha1(std::string_view data);

Uuid name_uuid(const Uuid& name_space, std::string_view name);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string uuid_text(const Uuid& uuid);

}  // namespace vorn::platform

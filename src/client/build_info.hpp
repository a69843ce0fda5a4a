// Identifiers of this build, shown at start-up and in game-policy lines.
#pragma once

#include <string_view>

namespace vorn::client {

inline constexpr std::string_view kBuildId = "2026-06-11-raknet-direct-v39";
inline constexpr std::string_view kBuildLine = "vorn-client build_id=2026-06-11-raknet-direct-v39";
inline constexpr std::string_view kGamePolicyVersion = "playlift_reliable_udp_proxy_v22";

static_assert(kBuildLine.ends_with(kBuildId));

}  // namespace vorn::client

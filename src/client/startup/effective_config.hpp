// The start-up lines that describe this build and its configuration.
#pragma once

#include <string>
#include <string_view>

#include "client/config/client_config.hpp"

namespace vorn::client {

inline constexpr std::string_view kBuildLine = "vorn-client build_id=2026-06-11-raknet-direct-v39";
inline constexpr std::string_view kGamePolicyVersion = "playlift_reliable_udp_proxy_v22";

// "vorn-client config: native_udp_enabled=..., ..., default_upstream=<id>"
// from a validated configuration.
std::string effective_config_line(const ClientConfig& config);

}  // namespace vorn::client

// The start-up lines that describe this build and its configuration.
#pragma once

#include <string>
#include <string_view>

#include "client/build_info.hpp"
#include "client/config/client_config.hpp"

namespace vorn::client {

// "vorn-client config: native_udp_enabled=..., ..., default_upstream=<id>"
// from a validated configuration.
std::string effective_config_line(const ClientConfig& config);

}  // namespace vorn::client

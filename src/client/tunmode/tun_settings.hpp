// The numbers TUN mode derives from its configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

#include "client/config/client_config.hpp"

namespace vorn::client {

inline constexpr std::uint16_t kDefaultTunMtu = 1420;

// The configured MTU, or 1420 for 0.
std::uint16_t effective_tun_mtu(const TunConfig& tun);

struct TunAddress {
  asio::ip::address_v4 address;
  unsigned prefix_length = 24;
};

// The text up to the first "/" must be an IPv4 address; the prefix length
// is the number after it when that is a number below 256, otherwise 24; a
// number from 33 to 255 makes the address invalid.
std::optional<TunAddress> parse_tun_address(std::string_view text);

}  // namespace vorn::client

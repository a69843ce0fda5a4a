#include "client/tunmode/tun_settings.hpp"

#include <charconv>

#include "base/socket_address.hpp"

namespace vorn::client {

std::uint16_t effective_tun_mtu(const TunConfig& tun) { return tun.mtu == 0 ? kDefaultTunMtu : tun.mtu; }

std::optional<TunAddress> parse_tun_address(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = base::parse_ipv4_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  TunAddress parsed{*address, 24};
  if (slash == std::string_view::npos) return parsed;
  const std::string_view digits = text.substr(slash + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value >= 256) return parsed;
  // 33 to 255 read as a number but name no IPv4 network: refused rather
  // than given to the system as a host mask.
  if (value > 32) return std::nullopt;
  parsed.prefix_length = value;
  return parsed;
}

}  // namespace vorn::client

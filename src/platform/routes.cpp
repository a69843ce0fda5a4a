#include "platform/routes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/socket_address.hpp"

namespace vorn::platform {

base::Result<Ipv4Cidr, std::string> parse_ipv4_cidr(std::string_view text) {
  const std::string quoted = "CIDR `" + std::string(text) + "`";
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::fail(quoted + " is missing `/prefix`");
  const std::string_view digits = text.substr(slash + 1);
  unsigned long long prefix = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return base::fail(quoted + " has invalid prefix length");
  }
  if (ec == std::errc::result_out_of_range || prefix > 32) {
    return base::fail(quoted + " has invalid prefix length " + std::string(digits) + " (max 32)");
  }
  // Strict on purpose: the system's own parser takes "10.1" or "010.0.0.1"
  // (octal) on some systems, so one text would mean different networks.
  const auto address = base::parse_ipv4_address(text.substr(0, slash));
  if (!address) return base::fail(quoted + " has invalid address");
  return Ipv4Cidr{*address, static_cast<unsigned>(prefix)};
}

std::string dotted_mask(unsigned prefix_length) {
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix_length, 32u));
  return asio::ip::address_v4(mask).to_string();
}

}  // namespace vorn::platform

#include "server/target_policy.hpp"

#include <algorithm>

namespace vorn::server {
namespace {

bool in(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TargetScope scope_v4(std::uint32_t a) {
  if (in(a, ip(127, 0, 0, 0), 8) || in(a, ip(0, 0, 0, 0), 8)) return TargetScope::Loopback;
  if (in(a, ip(10, 0, 0, 0), 8) || in(a, ip(172, 16, 0, 0), 12) || in(a, ip(192, 168, 0, 0), 16) ||
      in(a, ip(100, 64, 0, 0), 10) || in(a, ip(169, 254, 0, 0), 16) || in(a, ip(224, 0, 0, 0), 4) ||
      in(a, ip(240, 0, 0, 0), 4))
    return TargetScope::Private;
  return TargetScope::Public;
}

}  // namespace

TargetScope target_scope(const asio::ip::address& address) {
  if (address.is_v4()) return scope_v4(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  if (v6.is_v4_mapped()) return scope_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
  // 64:ff9b::/96 carries an IPv4 address in its last four bytes.
  static constexpr std::uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  if (std::equal(b.begin(), b.begin() + 12, kNat64))
    return scope_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  if (v6.is_loopback() || v6.is_unspecified()) return TargetScope::Loopback;
  if ((b[0] & 0xfe) == 0xfc || v6.is_link_local() || v6.is_multicast() || v6.is_site_local())
    return TargetScope::Private;
  return TargetScope::Public;
}

std::optional<std::string> keep_allowed_targets(std::vector<asio::ip::address>& addresses, const ServerConfig& config) {
  std::optional<std::string> refusal;
  std::erase_if(addresses, [&](const asio::ip::address& address) {
    const TargetScope scope = target_scope(address);
    const bool allowed = scope == TargetScope::Public ||
                         (scope == TargetScope::Private && config.allow_private_targets) ||
                         (scope == TargetScope::Loopback && config.allow_loopback_targets);
    if (!allowed && !refusal)
      refusal = scope == TargetScope::Loopback
                    ? "loopback target refused: " + address.to_string() + " (allow_loopback_targets is off)"
                    : "private target refused: " + address.to_string() + " (allow_private_targets is off)";
    return !allowed;
  });
  if (!addresses.empty()) return std::nullopt;
  return refusal;
}

}  // namespace vorn::server

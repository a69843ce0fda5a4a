// Named IPv4 address scopes (loopback, private, link-local, multicast, ...)
// in one constexpr table, and whether an address lies in one of a set of
// them. Each user composes the set it treats alike.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include <asio/ip/address_v4.hpp>

namespace vorn::base {

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// An IPv4 network as a host-order network address and a prefix length.
struct Ipv4Network {
  std::uint32_t network = 0;
  unsigned prefix = 0;  // 0..32

  constexpr std::uint32_t mask() const { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
  constexpr bool contains(std::uint32_t address) const { return (address & mask()) == network; }
  bool contains(const asio::ip::address_v4& address) const { return contains(address.to_uint()); }
};

enum class Ipv4Scope : std::uint8_t {
  Unspecified,       // 0.0.0.0
  ThisNetwork,       // 0/8 (a connect to it reaches this host)
  Loopback,          // 127/8
  Private,           // 10/8, 172.16/12, 192.168/16
  Shared,            // 100.64/10, carrier-grade NAT: private, yet beyond the gateway
  LinkLocal,         // 169.254/16
  Multicast,         // 224/4
  Reserved,          // 240/4, the limited broadcast within it
  Broadcast,         // 255.255.255.255
  AdapterBroadcast,  // 10.7.0.255: the default adapter subnet's broadcast
  Benchmarking,      // 198.18/15: the fake-address range
};

struct Ipv4ScopeNetwork {
  Ipv4Scope scope;
  Ipv4Network network;
};

inline constexpr std::array<Ipv4ScopeNetwork, 13> kIpv4Scopes{{
    {Ipv4Scope::Unspecified, {ipv4(0, 0, 0, 0), 32}},
    {Ipv4Scope::ThisNetwork, {ipv4(0, 0, 0, 0), 8}},
    {Ipv4Scope::Loopback, {ipv4(127, 0, 0, 0), 8}},
    {Ipv4Scope::Private, {ipv4(10, 0, 0, 0), 8}},
    {Ipv4Scope::Private, {ipv4(172, 16, 0, 0), 12}},
    {Ipv4Scope::Private, {ipv4(192, 168, 0, 0), 16}},
    {Ipv4Scope::Shared, {ipv4(100, 64, 0, 0), 10}},
    {Ipv4Scope::LinkLocal, {ipv4(169, 254, 0, 0), 16}},
    {Ipv4Scope::Multicast, {ipv4(224, 0, 0, 0), 4}},
    {Ipv4Scope::Reserved, {ipv4(240, 0, 0, 0), 4}},
    {Ipv4Scope::Broadcast, {ipv4(255, 255, 255, 255), 32}},
    {Ipv4Scope::AdapterBroadcast, {ipv4(10, 7, 0, 255), 32}},
    {Ipv4Scope::Benchmarking, {ipv4(198, 18, 0, 0), 15}},
}};

// A set of scopes, written `Ipv4Scopes{Ipv4Scope::Loopback, Ipv4Scope::LinkLocal}`.
class Ipv4Scopes {
 public:
  constexpr Ipv4Scopes() = default;
  constexpr Ipv4Scopes(std::initializer_list<Ipv4Scope> scopes) {
    for (Ipv4Scope scope : scopes) bits_ |= bit(scope);
  }
  constexpr bool has(Ipv4Scope scope) const { return (bits_ & bit(scope)) != 0; }
  constexpr Ipv4Scopes operator|(Ipv4Scopes other) const {
    Ipv4Scopes out;
    out.bits_ = bits_ | other.bits_;
    return out;
  }

 private:
  static constexpr std::uint32_t bit(Ipv4Scope scope) { return std::uint32_t{1} << static_cast<unsigned>(scope); }
  std::uint32_t bits_ = 0;
};

// The single network of a one-network scope (the first one otherwise).
constexpr Ipv4Network network_of(Ipv4Scope scope) {
  for (const auto& entry : kIpv4Scopes)
    if (entry.scope == scope) return entry.network;
  return {};
}

constexpr bool in_scopes(std::uint32_t address, Ipv4Scopes scopes) {
  for (const auto& entry : kIpv4Scopes)
    if (scopes.has(entry.scope) && entry.network.contains(address)) return true;
  return false;
}
constexpr bool in_scope(std::uint32_t address, Ipv4Scope scope) { return in_scopes(address, {scope}); }
inline bool in_scopes(const asio::ip::address_v4& address, Ipv4Scopes scopes) {
  return in_scopes(address.to_uint(), scopes);
}
inline bool in_scope(const asio::ip::address_v4& address, Ipv4Scope scope) {
  return in_scopes(address.to_uint(), {scope});
}

}  // namespace vorn::base

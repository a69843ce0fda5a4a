// Cidr: an IPv4 or IPv6 network as rules write it ("10.0.0.0/8"), stored
// with its host bits cleared. Parsing, containment and display only; the
// longest-prefix tables live in prefix_table.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace vorn::routing {

struct Cidr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network address, big-endian; an IPv4 network uses the first 4 bytes and
  // leaves the rest zero.
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix = 0;

  // CIDR text as base::parse_cidr_text reads it (one leading '+' allowed in
  // the length); host bits are cleared.
  static std::optional<Cidr> parse(std::string_view text);

  bool contains(const asio::ip::address_v4& ip) const;
  bool contains(const asio::ip::address_v6& ip) const;

  // The network as an address ("10.0.0.0") and the whole "10.0.0.0/8".
  asio::ip::address network() const;
  std::string to_string() const;

  friend bool operator==(const Cidr&, const Cidr&) = default;
};

}  // namespace vorn::routing

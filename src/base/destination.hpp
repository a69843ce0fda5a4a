// Destination: where a flow goes, as every layer names it: an IPv4 address, a
// name as the application wrote it, or an IPv6 address. The port stays beside
// it, as callers keep it. Wire forms (VFLOW, SOCKS5) belong to their codecs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace vorn::base {

struct Destination {
  enum class Kind : std::uint8_t { Ipv4, Domain, Ipv6 };  // the alternatives' order
  // A name is kept as given; each codec checks what its wire allows.
  std::variant<asio::ip::address_v4, std::string, asio::ip::address_v6> value;

  static Destination ipv4(asio::ip::address_v4 a) { return {a}; }
  static Destination domain(std::string name) { return {std::move(name)}; }
  static Destination ipv6(asio::ip::address_v6 a) { return {a}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const asio::ip::address_v4* as_ipv4() const { return std::get_if<asio::ip::address_v4>(&value); }
  const std::string* as_domain() const { return std::get_if<std::string>(&value); }
  const asio::ip::address_v6* as_ipv6() const { return std::get_if<asio::ip::address_v6>(&value); }

  friend bool operator==(const Destination&, const Destination&) = default;
};

// The one display form of a destination: "name:port" with the name printable
// (a hostile name can neither split nor forge a line), "a.b.c.d:port", or
// "[v6]:port".
std::string format_destination(const Destination& destination, std::uint16_t port);

}  // namespace vorn::base

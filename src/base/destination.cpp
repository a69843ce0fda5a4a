/*
 * Turns a destination and port into display text by handing whichever alternative is set to
 * format_host_port.
 */
#include "base/destination.hpp"

#include "base/printable.hpp"

namespace vorn::base {

std::string format_destination(const Destination& destination, std::uint16_t port) {
  if (const auto* name = destination.as_domain()) return format_host_port(*name, port);
  if (const auto* v4 = destination.as_ipv4()) return format_host_port(asio::ip::address(*v4), port);
  // Neither a name nor IPv4, so the IPv6 pointer is not null.
  return format_host_port(asio::ip::address(*destination.as_ipv6()), port);
}

}  // namespace vorn::base

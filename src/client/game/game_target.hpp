// GameTarget: the destination of a UDP flow as the game policy sees it, a
// non-owning view (IPv4, IPv6 or a name as the application wrote it), and its
// display form. Resolution and fake-address mapping happen before this point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace vorn::client::game {

// Same alternative order as the route decision's target, so callers convert
// with one std::visit. A name must outlive the calls that receive it.
using GameTarget = std::variant<asio::ip::address_v4, asio::ip::address_v6, std::string_view>;

// "host:port", or "[address]:port" for IPv6, with a name written through
// the printable formatter so a hostile name cannot forge or split a log line.
std::string format_target(const GameTarget& target, std::uint16_t port);

}  // namespace vorn::client::game

/*
 * Picks the host formatter by the alternative the variant holds; with both address types ruled
 * out, only the name is left for std::get.
 */
#include "client/game/game_target.hpp"

#include "base/printable.hpp"

namespace vorn::client::game {

std::string format_target(const GameTarget& target, std::uint16_t port) {
  if (const auto* v4 = std::get_if<asio::ip::address_v4>(&target)) return base::format_host_port(*v4, port);
  if (const auto* v6 = std::get_if<asio::ip::address_v6>(&target)) return base::format_host_port(*v6, port);
  return base::format_host_port(std::get<std::string_view>(target), port);
}

}  // namespace vorn::client::game

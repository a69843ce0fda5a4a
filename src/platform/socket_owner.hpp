// Which local process owns a socket, from the system's own socket tables:
// the row lookup and the executable name of a process. No caching here;
// the process resolver above keeps the answers for a few seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace vorn::platform {

// The process owning the socket bound at `local`:`port`, searched in the
// TCP table and then the UDP table of the address's family. A row with the
// exact local address wins over one bound to the unspecified address (0.0.0.0
// or ::) with the same port: a connected socket's row carries its concrete
// address, while a socket bound to all addresses shows the unspecified one
// but sends from the concrete one. Nothing when the tables cannot be read or
// no row matches.
std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port);

// The process owning the socket that exchanges packets between
// `local`:`port` and `remote`:`remote_port`: the connected TCP socket, or
// the UDP socket a datagram from the remote would reach. Where the system
// can look a socket up by both ends (Linux) this costs one lookup instead
// of reading the tables; elsewhere it is socket_owner_pid(local, port).
std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port,
                                              const asio::ip::address& remote, std::uint16_t remote_port);

// The file name (with extension, as the system spells it, not lowercased)
// of the executable of process `pid`. Nothing when the process has exited,
// cannot be inspected, or has no executable.
std::optional<std::string> process_executable_name(std::uint32_t pid);

}  // namespace vorn::platform

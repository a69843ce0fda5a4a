// Windows: a socket is tied to the physical interface with IP_UNICAST_IF,
// which makes the system send its unicast traffic through that interface's
// routes whatever the adapter's routes say. Whether a destination needs it
// is the system's best interface for it: only what would enter the adapter
// is tied.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <string>

#include "platform/physical_link.hpp"

namespace vorn::platform {
namespace {

// The interface the system would send `destination` through, 0 if none.
unsigned best_interface(asio::ip::address_v4 destination) {
  DWORD index = 0;
  const IPAddr address = ::htonl(destination.to_uint());
  if (::GetBestInterface(address, &index) != NO_ERROR) return 0;
  return index;
}

unsigned adapter_index(const std::string& alias) {
  std::wstring wide(alias.begin(), alias.end());
  NET_LUID luid{};
  if (::ConvertInterfaceAliasToLuid(wide.c_str(), &luid) != NO_ERROR) return 0;
  NET_IFINDEX index = 0;
  if (::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) return 0;
  return index;
}

}  // namespace

std::optional<PhysicalLink> find_physical_link(asio::ip::address_v4 gateway, const std::string& adapter_name) {
  const unsigned route_index = best_interface(gateway);
  if (route_index == 0) return std::nullopt;
  return PhysicalLink{route_index, std::to_string(route_index), adapter_index(adapter_name)};
}

std::error_code leave_by_physical_link(std::uintptr_t native_socket, const asio::ip::address& destination) {
  if (!destination.is_v4() || destination.is_loopback()) return {};
  const auto link = physical_link();
  if (!link) return {};
  if (link->adapter != 0) {
    const unsigned route_index = best_interface(destination.to_v4());
    if (route_index != 0 && route_index != link->adapter) return {};
  }
  // IPv4 takes the index in network byte order.
  const DWORD index = ::htonl(link->index);
  if (::setsockopt(static_cast<SOCKET>(native_socket), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index),
                   sizeof index) != 0)
    return std::error_code(::WSAGetLastError(), std::system_category());
  return {};
}

}  // namespace vorn::platform

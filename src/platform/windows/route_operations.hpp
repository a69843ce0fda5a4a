// The seam between TUN mode's route steps and the IP Helper calls: each
// operation is one system call (or a small fixed sequence of them) that
// answers a Windows error code. The system's implementation calls IP Helper;
// tests put a recording one in its place and check the rows it is given.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorn::platform::windows_routes {

// Returned by `set_dns_servers` on systems without SetInterfaceDnsSettings
// (before Windows 10 2004), and by `set_private_category` where the network
// list manager cannot be reached.
inline constexpr DWORD kCallMissing = ERROR_PROC_NOT_FOUND;

class RouteOperations {
 public:
  virtual ~RouteOperations() = default;

  // ConvertInterfaceLuidToIndex / ToAlias / ToGuid, ConvertInterfaceAliasToLuid.
  virtual DWORD luid_to_index(const NET_LUID& luid, NET_IFINDEX& index) = 0;
  virtual DWORD luid_to_alias(const NET_LUID& luid, std::wstring& alias) = 0;
  virtual DWORD luid_to_guid(const NET_LUID& luid, GUID& guid) = 0;
  virtual DWORD alias_to_luid(const std::wstring& alias, NET_LUID& luid) = 0;

  // CreateUnicastIpAddressEntry.
  virtual DWORD add_address(const MIB_UNICASTIPADDRESS_ROW& row) = 0;
  // GetUnicastIpAddressTable(AF_INET).
  virtual DWORD ipv4_addresses(std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) = 0;
  // GetIpInterfaceEntry, then SetIpInterfaceEntry with the IPv4 MTU changed.
  virtual DWORD set_ipv4_mtu(const NET_LUID& luid, ULONG mtu) = 0;
  // The interface's IPv4 metric (GetIpInterfaceEntry).
  virtual DWORD ipv4_interface_metric(const NET_LUID& luid, ULONG& metric) = 0;

  // CreateIpForwardEntry2 / DeleteIpForwardEntry2 / GetIpForwardTable2.
  virtual DWORD create_route(const MIB_IPFORWARD_ROW2& row) = 0;
  virtual DWORD delete_route(const MIB_IPFORWARD_ROW2& row) = 0;
  virtual DWORD routes(ADDRESS_FAMILY family, std::vector<MIB_IPFORWARD_ROW2>& rows) = 0;
  // The interface the system would send to `destination` on (GetBestRoute2).
  virtual DWORD best_interface(const SOCKADDR_INET& destination, NET_LUID& luid) = 0;

  // SetInterfaceDnsSettings with the name servers as one comma-separated
  // list; kCallMissing where the system lacks it.
  virtual DWORD set_dns_servers(const GUID& interface_guid, const std::wstring& servers) = 0;
  // INetworkListManager: the network of the adapter `interface_guid` made
  // private. ERROR_NOT_FOUND while Windows has not made that network yet;
  // kCallMissing where the manager cannot be reached.
  virtual DWORD set_private_category(const GUID& interface_guid) = 0;

  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

class SystemRouteOperations final : public RouteOperations {
 public:
  DWORD luid_to_index(const NET_LUID& luid, NET_IFINDEX& index) override;
  DWORD luid_to_alias(const NET_LUID& luid, std::wstring& alias) override;
  DWORD luid_to_guid(const NET_LUID& luid, GUID& guid) override;
  DWORD alias_to_luid(const std::wstring& alias, NET_LUID& luid) override;
  DWORD add_address(const MIB_UNICASTIPADDRESS_ROW& row) override;
  DWORD ipv4_addresses(std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) override;
  DWORD set_ipv4_mtu(const NET_LUID& luid, ULONG mtu) override;
  DWORD ipv4_interface_metric(const NET_LUID& luid, ULONG& metric) override;
  DWORD create_route(const MIB_IPFORWARD_ROW2& row) override;
  DWORD delete_route(const MIB_IPFORWARD_ROW2& row) override;
  DWORD routes(ADDRESS_FAMILY family, std::vector<MIB_IPFORWARD_ROW2>& rows) override;
  DWORD best_interface(const SOCKADDR_INET& destination, NET_LUID& luid) override;
  DWORD set_dns_servers(const GUID& interface_guid, const std::wstring& servers) override;
  DWORD set_private_category(const GUID& interface_guid) override;
  void sleep(std::chrono::milliseconds duration) override;
};

}  // namespace vorn::platform::windows_routes

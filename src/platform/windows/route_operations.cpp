// The IP Helper calls behind RouteOperations. SetInterfaceDnsSettings is
// looked up at run time (Windows 10 2004 and later have it); the network
// category goes through the network list manager's COM interface.
#include "platform/windows/route_operations.hpp"

#include <objbase.h>
#include <netlistmgr.h>

#include <thread>

namespace vorn::platform::windows_routes {
namespace {

// The layout of DNS_INTERFACE_SETTINGS (version 1), which the headers at
// hand do not declare.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

SetInterfaceDnsSettingsFn set_interface_dns_settings() {
  static const auto fn = [] {
    HMODULE module = ::GetModuleHandleW(L"iphlpapi.dll");
    FARPROC address = module != nullptr ? ::GetProcAddress(module, "SetInterfaceDnsSettings") : nullptr;
    return reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void*>(address));
  }();
  return fn;
}

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

DWORD code_of(HRESULT hr) {
  if (SUCCEEDED(hr)) return NO_ERROR;
  return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
}

DWORD private_category(INetworkListManager& manager, const GUID& interface_guid) {
  IEnumNetworkConnections* connections = nullptr;
  if (HRESULT hr = manager.GetNetworkConnections(&connections); FAILED(hr)) return code_of(hr);
  DWORD result = ERROR_NOT_FOUND;
  INetworkConnection* connection = nullptr;
  ULONG fetched = 0;
  while (result == ERROR_NOT_FOUND && connections->Next(1, &connection, &fetched) == S_OK && fetched == 1) {
    GUID adapter{};
    if (SUCCEEDED(connection->GetAdapterId(&adapter)) && IsEqualGUID(adapter, interface_guid)) {
      INetwork* network = nullptr;
      if (HRESULT hr = connection->GetNetwork(&network); SUCCEEDED(hr)) {
        result = code_of(network->SetCategory(NLM_NETWORK_CATEGORY_PRIVATE));
        release(network);
      } else {
        result = code_of(hr);
      }
    }
    release(connection);
  }
  release(connections);
  return result;
}

}  // namespace

DWORD SystemRouteOperations::luid_to_index(const NET_LUID& luid, NET_IFINDEX& index) {
  return ::ConvertInterfaceLuidToIndex(&luid, &index);
}

DWORD SystemRouteOperations::luid_to_alias(const NET_LUID& luid, std::wstring& alias) {
  WCHAR buffer[NDIS_IF_MAX_STRING_SIZE + 1] = {};
  const DWORD e = ::ConvertInterfaceLuidToAlias(&luid, buffer, NDIS_IF_MAX_STRING_SIZE + 1);
  if (e == NO_ERROR) alias = buffer;
  return e;
}

DWORD SystemRouteOperations::luid_to_guid(const NET_LUID& luid, GUID& guid) {
  return ::ConvertInterfaceLuidToGuid(&luid, &guid);
}

DWORD SystemRouteOperations::alias_to_luid(const std::wstring& alias, NET_LUID& luid) {
  return ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid);
}

DWORD SystemRouteOperations::add_address(const MIB_UNICASTIPADDRESS_ROW& row) {
  return ::CreateUnicastIpAddressEntry(&row);
}

DWORD SystemRouteOperations::ipv4_addresses(std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  const DWORD e = ::GetUnicastIpAddressTable(AF_INET, &table);
  if (e != NO_ERROR) return e;
  rows.assign(table->Table, table->Table + table->NumEntries);
  ::FreeMibTable(table);
  return NO_ERROR;
}

DWORD SystemRouteOperations::set_ipv4_mtu(const NET_LUID& luid, ULONG mtu) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceLuid = luid;
  if (DWORD e = ::GetIpInterfaceEntry(&row); e != NO_ERROR) return e;
  row.NlMtu = mtu;
  // SetIpInterfaceEntry refuses an IPv4 row that carries a site prefix.
  row.SitePrefixLength = 0;
  return ::SetIpInterfaceEntry(&row);
}

DWORD SystemRouteOperations::ipv4_interface_metric(const NET_LUID& luid, ULONG& metric) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceLuid = luid;
  const DWORD e = ::GetIpInterfaceEntry(&row);
  if (e == NO_ERROR) metric = row.Metric;
  return e;
}

DWORD SystemRouteOperations::create_route(const MIB_IPFORWARD_ROW2& row) { return ::CreateIpForwardEntry2(&row); }

DWORD SystemRouteOperations::delete_route(const MIB_IPFORWARD_ROW2& row) { return ::DeleteIpForwardEntry2(&row); }

DWORD SystemRouteOperations::routes(ADDRESS_FAMILY family, std::vector<MIB_IPFORWARD_ROW2>& rows) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  const DWORD e = ::GetIpForwardTable2(family, &table);
  if (e != NO_ERROR) return e;
  rows.assign(table->Table, table->Table + table->NumEntries);
  ::FreeMibTable(table);
  return NO_ERROR;
}

DWORD SystemRouteOperations::best_interface(const SOCKADDR_INET& destination, NET_LUID& luid) {
  MIB_IPFORWARD_ROW2 route{};
  SOCKADDR_INET source{};
  const DWORD e = ::GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &route, &source);
  if (e == NO_ERROR) luid = route.InterfaceLuid;
  return e;
}

DWORD SystemRouteOperations::set_dns_servers(const GUID& interface_guid, const std::wstring& servers) {
  const SetInterfaceDnsSettingsFn set = set_interface_dns_settings();
  if (set == nullptr) return kCallMissing;
  std::wstring list = servers;
  DnsInterfaceSettings settings{};
  settings.Version = kDnsSettingsVersion1;
  settings.Flags = kDnsSettingNameServer;
  settings.NameServer = list.data();
  return set(interface_guid, &settings);
}

// Runs on a blocking-pool thread: the apartment is entered and left here.
DWORD SystemRouteOperations::set_private_category(const GUID& interface_guid) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return kCallMissing;
  INetworkListManager* manager = nullptr;
  DWORD result = kCallMissing;
  if (SUCCEEDED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                   reinterpret_cast<void**>(&manager)))) {
    result = private_category(*manager, interface_guid);
    release(manager);
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  return result;
}

void SystemRouteOperations::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vorn::platform::windows_routes

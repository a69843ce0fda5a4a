// The filtering platform's calls behind WfpOperations, and the two lookups
// the filters need: the executable's application ID and the adapter's LUID.
#include "platform/windows/wfp_operations.hpp"

#include <iphlpapi.h>
#include <netioapi.h>

namespace vorn::platform::windows_leak_guard {

DWORD SystemWfpOperations::open_engine(const FWPM_SESSION0& session, HANDLE& engine) {
  return ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
}

DWORD SystemWfpOperations::close_engine(HANDLE engine) { return ::FwpmEngineClose0(engine); }

DWORD SystemWfpOperations::begin(HANDLE engine) { return ::FwpmTransactionBegin0(engine, 0); }

DWORD SystemWfpOperations::commit(HANDLE engine) { return ::FwpmTransactionCommit0(engine); }

DWORD SystemWfpOperations::abort(HANDLE engine) { return ::FwpmTransactionAbort0(engine); }

DWORD SystemWfpOperations::add_sublayer(HANDLE engine, const FWPM_SUBLAYER0& sublayer) {
  return ::FwpmSubLayerAdd0(engine, &sublayer, nullptr);
}

DWORD SystemWfpOperations::add_filter(HANDLE engine, const FWPM_FILTER0& filter) {
  UINT64 id = 0;
  return ::FwpmFilterAdd0(engine, &filter, nullptr, &id);
}

DWORD SystemWfpOperations::own_app_id(std::vector<UINT8>& app_id) {
  // The path may be longer than MAX_PATH; a full buffer means it was cut.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ::GetLastError();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return ERROR_INSUFFICIENT_BUFFER;
    path.resize(path.size() * 2);
  }
  FWP_BYTE_BLOB* blob = nullptr;
  const DWORD e = ::FwpmGetAppIdFromFileName0(path.c_str(), &blob);
  if (e != NO_ERROR) return e;
  if (blob == nullptr || blob->data == nullptr || blob->size == 0) {
    if (blob != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    return ERROR_INVALID_DATA;
  }
  app_id.assign(blob->data, blob->data + blob->size);
  ::FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  return NO_ERROR;
}

DWORD SystemWfpOperations::alias_to_luid(const std::wstring& alias, UINT64& luid) {
  NET_LUID found{};
  const DWORD e = ::ConvertInterfaceAliasToLuid(alias.c_str(), &found);
  if (e == NO_ERROR) luid = found.Value;
  return e;
}

}  // namespace vorn::platform::windows_leak_guard

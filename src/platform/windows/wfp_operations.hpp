// The seam between the leak guard and the filtering platform: each operation
// is one call (or a fixed pair of them) that answers a Windows error code.
// The system's implementation calls the Fwpm* functions; tests put a
// recording one in its place and read back what it is given.
#pragma once

#include "platform/windows/wfp_keys.hpp"

#include <string>
#include <vector>

namespace vorn::platform::windows_leak_guard {

class WfpOperations {
 public:
  virtual ~WfpOperations() = default;

  // FwpmEngineOpen0 on this machine; FwpmEngineClose0.
  virtual DWORD open_engine(const FWPM_SESSION0& session, HANDLE& engine) = 0;
  virtual DWORD close_engine(HANDLE engine) = 0;
  // FwpmTransactionBegin0 / Commit0 / Abort0.
  virtual DWORD begin(HANDLE engine) = 0;
  virtual DWORD commit(HANDLE engine) = 0;
  virtual DWORD abort(HANDLE engine) = 0;
  // FwpmSubLayerAdd0 / FwpmFilterAdd0.
  virtual DWORD add_sublayer(HANDLE engine, const FWPM_SUBLAYER0& sublayer) = 0;
  virtual DWORD add_filter(HANDLE engine, const FWPM_FILTER0& filter) = 0;
  // The running executable's application ID: GetModuleFileNameW, then
  // FwpmGetAppIdFromFileName0.
  virtual DWORD own_app_id(std::vector<UINT8>& app_id) = 0;
  // ConvertInterfaceAliasToLuid.
  virtual DWORD alias_to_luid(const std::wstring& alias, UINT64& luid) = 0;
};

class SystemWfpOperations final : public WfpOperations {
 public:
  DWORD open_engine(const FWPM_SESSION0& session, HANDLE& engine) override;
  DWORD close_engine(HANDLE engine) override;
  DWORD begin(HANDLE engine) override;
  DWORD commit(HANDLE engine) override;
  DWORD abort(HANDLE engine) override;
  DWORD add_sublayer(HANDLE engine, const FWPM_SUBLAYER0& sublayer) override;
  DWORD add_filter(HANDLE engine, const FWPM_FILTER0& filter) override;
  DWORD own_app_id(std::vector<UINT8>& app_id) override;
  DWORD alias_to_luid(const std::wstring& alias, UINT64& luid) override;
};

}  // namespace vorn::platform::windows_leak_guard

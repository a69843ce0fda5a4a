// TUN mode's leak guard on Windows: the filter set of leak_filters.cpp in a
// dynamic filtering-platform session of our own. The session is the only
// thing that holds the filters: closing it, or the process dying, removes
// them all, so no stale state can outlive the client.
#include "platform/windows/leak_guard.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/elevation.hpp"
#include "platform/windows/leak_filters.hpp"
#include "platform/windows/wintun_library.hpp"

namespace vorn::platform {
namespace windows_leak_guard {
namespace {

// HRESULT-style codes of the filtering platform (FWP_E_*).
constexpr DWORD kFwpFacilityMask = 0xFFFF0000;
constexpr DWORD kFwpFacility = 0x80320000;

// What Asio says when the system has no text for a code.
constexpr std::string_view kNoSystemText = "asio.system error";

std::string fwp_reason(DWORD error) {
  switch (static_cast<HRESULT>(error)) {
    case FWP_E_ALREADY_EXISTS: return "the object already exists (is another client's leak protection in place?)";
    case FWP_E_SESSION_ABORTED: return "the filter engine ended the session";
    case FWP_E_TIMEOUT: return "the filter engine did not answer in time";
    case FWP_E_TXN_IN_PROGRESS: return "a transaction is already in progress";
    default: return "filtering platform error";
  }
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class WindowsLeakGuard final : public LeakGuard {
 public:
  WindowsLeakGuard(WfpOperations& ops, HANDLE engine) : ops_(ops), engine_(engine) {}
  ~WindowsLeakGuard() override {
    if (engine_ != nullptr) (void)ops_.close_engine(engine_);
  }
  WindowsLeakGuard(const WindowsLeakGuard&) = delete;
  WindowsLeakGuard& operator=(const WindowsLeakGuard&) = delete;

 private:
  WfpOperations& ops_;
  HANDLE engine_;
};

// The transaction's steps; the first failure is the one reported.
base::Status<RouteError> add_all(const FilterSet& set, HANDLE engine, WfpOperations& ops) {
  if (DWORD e = ops.add_sublayer(engine, set.sublayer()); e != NO_ERROR)
    return base::fail(wfp_error("FwpmSubLayerAdd0", e));
  for (const FWPM_FILTER0& filter : set.filters()) {
    if (DWORD e = ops.add_filter(engine, filter); e != NO_ERROR) return base::fail(wfp_error("FwpmFilterAdd0", e));
  }
  return base::Unit{};
}

}  // namespace

RouteError wfp_error(std::string_view what, DWORD error) {
  std::string reason = windows_error_text(error);
  if ((error & kFwpFacilityMask) == kFwpFacility) {
    // Some systems (and Wine) have no text for the platform's own codes.
    if (reason.empty() || reason == kNoSystemText) reason = fwp_reason(error);
    char code[16];
    std::snprintf(code, sizeof code, " (0x%08lX)", static_cast<unsigned long>(error));
    reason += code;
  }
  std::string text = "io: " + std::string(what) + ": " + reason;
  if (error == ERROR_ACCESS_DENIED) text += std::string("; ") + std::string(kRunAsAdministrator);
  return RouteError{RouteErrorKind::Io, std::move(text)};
}

base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard(const LeakGuardRequest& request,
                                                                     WfpOperations& ops) {
  if (!wants_filters(request)) return std::unique_ptr<LeakGuard>(std::make_unique<WindowsLeakGuard>(ops, nullptr));

  std::vector<UINT8> app_id;
  if (DWORD e = ops.own_app_id(app_id); e != NO_ERROR) return base::fail(wfp_error("FwpmGetAppIdFromFileName0", e));
  UINT64 luid = request.adapter_luid;
  if (luid == 0) {
    if (DWORD e = ops.alias_to_luid(widen(request.adapter_name), luid); e != NO_ERROR) {
      return base::fail(wfp_error("ConvertInterfaceAliasToLuid(" + request.adapter_name + ")", e));
    }
  }
  const FilterSet set = build_leak_filters(request, app_id, luid);

  HANDLE engine = nullptr;
  const FWPM_SESSION0 session = leak_guard_session();
  if (DWORD e = ops.open_engine(session, engine); e != NO_ERROR) return base::fail(wfp_error("FwpmEngineOpen0", e));
  // From here on the session is ours to close: the guard's, or on failure
  // here (which also drops whatever the aborted transaction held).
  auto guard = std::make_unique<WindowsLeakGuard>(ops, engine);
  if (DWORD e = ops.begin(engine); e != NO_ERROR) return base::fail(wfp_error("FwpmTransactionBegin0", e));
  if (auto added = add_all(set, engine, ops); !added) {
    (void)ops.abort(engine);
    return base::fail(std::move(added).error());
  }
  if (DWORD e = ops.commit(engine); e != NO_ERROR) {
    (void)ops.abort(engine);
    return base::fail(wfp_error("FwpmTransactionCommit0", e));
  }
  return std::unique_ptr<LeakGuard>(std::move(guard));
}

}  // namespace windows_leak_guard

base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard(const LeakGuardRequest& request) {
  static windows_leak_guard::SystemWfpOperations ops;
  return windows_leak_guard::open_leak_guard(request, ops);
}

// Nothing to clean: the filters lived only in a dynamic session, which the
// system closed with the process that held it.
void clean_stale_leak_guard() {}

}  // namespace vorn::platform

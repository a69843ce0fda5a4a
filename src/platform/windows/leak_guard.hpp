// The leak guard over the filtering-platform seam: platform/leak_guard.hpp's
// functions run it with the system's operations, tests with recording ones.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/leak_guard.hpp"
#include "platform/windows/wfp_operations.hpp"

namespace vorn::platform::windows_leak_guard {

// Opens a dynamic session and adds our sublayer and the filters of
// `request` in one transaction: any failure aborts it and closes the
// session, so nothing is left half-applied. A request that asks for no
// filter opens nothing. The guard closes the session when dropped, which
// takes the filters away; `ops` must outlive it.
base::Result<std::unique_ptr<LeakGuard>, RouteError> open_leak_guard(const LeakGuardRequest& request,
                                                                     WfpOperations& ops);

// "io: {what}: {system's text}", with the code of the filtering platform's
// own errors (the system may have no text for them) and the remedy for
// ERROR_ACCESS_DENIED.
RouteError wfp_error(std::string_view what, DWORD error);

}  // namespace vorn::platform::windows_leak_guard

// How a relay ends: its status, and which failures its end report keeps
// quiet. The proxy port and TUN mode report their connections' ends alike.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"

namespace vorn::client {

// Error values of the relays are their display texts with their kinds.
using DirectStatus = base::Status<base::Failure>;

// Whether "client conn ended: <text>" stays quiet unless verbose route
// logging is on: client aborts and resets, and a vanished tunnel connection.
inline bool end_report_is_quiet(const base::Failure& failure) {
  switch (failure.kind) {
    case base::FailureKind::ConnectionAborted:
    case base::FailureKind::ConnectionReset:
    case base::FailureKind::DispatcherClosed: return true;
    case base::FailureKind::Other: break;
  }
  return false;
}

}  // namespace vorn::client

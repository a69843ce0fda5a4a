// A mux error as a base::Failure: its text, with the kind that tells a stream
// whose tunnel connection has ended apart from the other failures.
#pragma once

#include "base/failure.hpp"
#include "cloak/mux_error.hpp"

namespace vorn::cloak {

inline base::Failure mux_failure(const MuxError& error) {
  if (error.kind == MuxError::Kind::Closed) return {base::FailureKind::DispatcherClosed, error.message()};
  return base::Failure(error.message());
}

}  // namespace vorn::cloak

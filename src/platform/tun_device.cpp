#include "platform/tun_device.hpp"

namespace vorn::platform {

std::string_view tun_open_outcome_label(TunOpenOutcome outcome) {
  switch (outcome) {
    case TunOpenOutcome::ReusedLeftover: return "reused-leftover";
    case TunOpenOutcome::Created: return "created";
    case TunOpenOutcome::ReusedAfterCreateFailed: return "reused-after-create-failed";
    case TunOpenOutcome::CreatedFresh: return "created-fresh";
  }
  return "unknown";
}

}  // namespace vorn::platform

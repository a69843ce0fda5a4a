#include "platform/control_endpoint.hpp"

namespace vorn::platform {
namespace {

class ControlEndpointCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "control endpoint"; }
  std::string message(int value) const override {
    switch (static_cast<ControlEndpointError>(value)) {
      case ControlEndpointError::foreign_user: return "the other end runs as another user";
      case ControlEndpointError::unsafe_directory:
        return "the socket's directory is not private to this user (a directory of its own, no access for others)";
      case ControlEndpointError::path_too_long: return "the socket path is longer than the system allows";
      case ControlEndpointError::already_served: return "another program already serves it";
    }
    return "control endpoint error";
  }
};

}  // namespace

const std::error_category& control_endpoint_category() {
  // Error categories compare by address, so all callers must share this one object.
  static const ControlEndpointCategory category;
  return category;
}

}  // namespace vorn::platform

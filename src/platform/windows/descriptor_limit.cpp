#include "platform/descriptor_limit.hpp"

namespace vorn::platform {

std::optional<std::uint64_t> raise_descriptor_limit() { return std::nullopt; }

}  // namespace vorn::platform

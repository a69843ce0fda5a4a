#include "platform/descriptor_limit.hpp"

namespace vorn::platform {

std::optional<std::uint64_t> raise_descriptor_limit() { return std::nullopt; }

std::uint64_t open_descriptors() { return 0; }

}  // namespace vorn::platform

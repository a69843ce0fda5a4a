#include "platform/memory_return.hpp"

namespace vorn::platform {

void return_free_memory() {}

}  // namespace vorn::platform

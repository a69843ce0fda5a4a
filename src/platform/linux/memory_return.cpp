/*
 * Gives unused heap memory back to the kernel under glibc; elsewhere it does nothing.
 */
#include "platform/memory_return.hpp"

#include <malloc.h>

namespace vorn::platform {

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace vorn::platform

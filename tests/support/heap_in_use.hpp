#pragma once

// Bytes the process holds on the heap right now. Memory bounds are checked
// on this rather than on RSS: the address sanitizer keeps freed blocks in
// quarantine, so RSS there grows with what was freed, not with what is held.

#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif
#if defined(VORN_TEST_ASAN)
#include <sanitizer/allocator_interface.h>
#elif defined(__linux__)
#include <malloc.h>
#endif

namespace vorn::test {

// nullopt where it cannot be told.
inline std::optional<std::size_t> heap_in_use() {
#if defined(VORN_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__linux__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // small chunks and mmapped ones
#else
  return std::nullopt;
#endif
}

}  // namespace vorn::test

// The size protocol of the IP Helper table calls: asked once with no buffer
// to learn the size, then with a buffer of the reported size while the call
// answers ERROR_INSUFFICIENT_BUFFER (the table grew in between), a bounded
// number of times. Free of system headers so tests can script the call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::platform::windows {

inline constexpr std::uint32_t kTableNoError = 0;               // NO_ERROR
inline constexpr std::uint32_t kTableInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr int kMaxTableAttempts = 100;

// `call(buffer, &size)` fills `buffer` of `size` bytes and answers
// kTableNoError, or sets `size` to the bytes needed and answers
// kTableInsufficientBuffer, or answers another error. Nothing when the
// attempts run out or on any other answer.
template <typename Call>
std::optional<std::vector<std::uint8_t>> read_sized_table(Call&& call) {
  std::uint32_t size = 0;
  if (call(nullptr, &size) != kTableInsufficientBuffer) return std::nullopt;
  std::vector<std::uint8_t> buffer;
  for (int attempt = 0; attempt < kMaxTableAttempts; ++attempt) {
    buffer.resize(size);
    const std::uint32_t status = call(buffer.data(), &size);
    if (status == kTableNoError) return buffer;
    if (status != kTableInsufficientBuffer) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorn::platform::windows

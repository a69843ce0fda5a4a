// The Windows adapter with its session ring size as a parameter, for the
// measurement that chose the size open_tun_device uses.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/tun_device.hpp"

namespace vorn::platform::windows {

// 8 MiB each way (the driver takes powers of two from 128 KiB to 64 MiB):
// the driver locks the rings in memory for the session's life, and 8 MiB
// already holds over 60 ms of a gigabit link while the receive thread is
// not reading (docs/WINDOWS-TUN.md has the measurement).
inline constexpr DWORD kWintunRingCapacity = 0x800000;

base::Result<std::shared_ptr<TunDevice>, std::string> open_wintun_device(asio::any_io_executor executor,
                                                                         std::string_view name, bool recreate,
                                                                         DWORD ring_capacity);

}  // namespace vorn::platform::windows

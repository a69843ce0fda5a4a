#include "platform/tcp_info.hpp"

namespace vorn::platform {

// SIO_TCP_INFO needs Windows 10 1703 and headers built for it; until then
// callers use their own default.
std::optional<std::chrono::microseconds> tcp_round_trip(asio::ip::tcp::socket&) { return std::nullopt; }

}  // namespace vorn::platform

#include "platform/tcp_info.hpp"

#include <cstddef>

// After asio, which brings in winsock2.h in the order Windows needs.
#include <mstcpip.h>

namespace vorn::platform {
namespace {

// SIO_TCP_INFO (Windows 10 1703) and its version-0 answer, spelled out here:
// the toolchain's headers offer them only to builds aimed at 1703 or later,
// and this one runs on older systems too (where the call simply fails).
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
#ifdef SIO_TCP_INFO
static_assert(SIO_TCP_INFO == kSioTcpInfo);
#endif

struct TcpInfoV0 {
  int State;  // TCPSTATE
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;  // smoothed
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};
static_assert(offsetof(TcpInfoV0, RttUs) == 20 && sizeof(TcpInfoV0) == 88, "the system's TCP_INFO_v0 layout");

}  // namespace

std::optional<std::chrono::microseconds> tcp_round_trip(asio::ip::tcp::socket& socket) {
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD returned = 0;
  // Fails before 1703 and under Wine: the caller then uses its default.
  if (::WSAIoctl(socket.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                 nullptr) == SOCKET_ERROR)
    return std::nullopt;
  if (returned < offsetof(TcpInfoV0, RttUs) + sizeof info.RttUs || info.RttUs == 0) return std::nullopt;
  return std::chrono::microseconds(info.RttUs);
}

}  // namespace vorn::platform

// Socket owners on Windows: the IP Helper owner tables (TCP with every
// state, then UDP) of the address's family, and the executable name from a
// Toolhelp process snapshot, which lists each process's image file name the
// way the system's process information query does, without opening the
// process (so it works for processes of other users too).
#include "platform/socket_owner.hpp"

// After asio, which brings in winsock2.h in the order Windows needs.
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/socket_row_match.hpp"
#include "platform/windows/sized_table.hpp"

namespace vorn::platform {
namespace {

using windows::read_sized_table;

std::optional<std::vector<std::uint8_t>> tcp_table(ULONG family) {
  return read_sized_table([family](void* buffer, std::uint32_t* size) -> std::uint32_t {
    DWORD bytes = *size;
    const DWORD status = ::GetExtendedTcpTable(buffer, &bytes, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    *size = bytes;
    return status;
  });
}

std::optional<std::vector<std::uint8_t>> udp_table(ULONG family) {
  return read_sized_table([family](void* buffer, std::uint32_t* size) -> std::uint32_t {
    DWORD bytes = *size;
    const DWORD status = ::GetExtendedUdpTable(buffer, &bytes, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    *size = bytes;
    return status;
  });
}

// Calls `offer(row)` for each row of a table read into `buffer` until it
// answers true; rows are copied out, the count is trusted no further than
// the bytes received.
template <typename Table, typename Row, typename Offer>
void walk_rows(const std::vector<std::uint8_t>& buffer, Offer&& offer) {
  constexpr std::size_t kRowsAt = offsetof(Table, table);
  if (buffer.size() < kRowsAt) return;
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  const std::size_t fit = (buffer.size() - kRowsAt) / sizeof(Row);
  const std::size_t rows = count < fit ? count : fit;
  for (std::size_t i = 0; i < rows; ++i) {
    Row row;
    std::memcpy(&row, buffer.data() + kRowsAt + i * sizeof(Row), sizeof row);
    if (offer(row)) return;
  }
}

// Ports sit in network order in the low 16 bits.
std::uint16_t row_port(DWORD port) { return ::ntohs(static_cast<u_short>(port)); }

asio::ip::address v4_address(DWORD network_order) { return asio::ip::address_v4(::ntohl(network_order)); }

asio::ip::address v6_address(const UCHAR (&bytes)[16]) {
  asio::ip::address_v6::bytes_type copy;
  std::memcpy(copy.data(), bytes, copy.size());
  return asio::ip::address_v6(copy);
}

void offer_v4(SocketRowMatch& match, bool tcp) {
  if (tcp) {
    if (auto table = tcp_table(AF_INET)) {
      walk_rows<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(*table, [&match](const MIB_TCPROW_OWNER_PID& row) {
        return match.offer(v4_address(row.dwLocalAddr), row_port(row.dwLocalPort), row.dwOwningPid);
      });
    }
  } else if (auto table = udp_table(AF_INET)) {
    walk_rows<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(*table, [&match](const MIB_UDPROW_OWNER_PID& row) {
      return match.offer(v4_address(row.dwLocalAddr), row_port(row.dwLocalPort), row.dwOwningPid);
    });
  }
}

void offer_v6(SocketRowMatch& match, bool tcp) {
  if (tcp) {
    if (auto table = tcp_table(AF_INET6)) {
      walk_rows<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(*table, [&match](const MIB_TCP6ROW_OWNER_PID& row) {
        return match.offer(v6_address(row.ucLocalAddr), row_port(row.dwLocalPort), row.dwOwningPid);
      });
    }
  } else if (auto table = udp_table(AF_INET6)) {
    walk_rows<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(*table, [&match](const MIB_UDP6ROW_OWNER_PID& row) {
      return match.offer(v6_address(row.ucLocalAddr), row_port(row.dwLocalPort), row.dwOwningPid);
    });
  }
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = static_cast<int>(wide.size());
  const int m = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return {};
  std::string out(static_cast<std::size_t>(m), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port) {
  SocketRowMatch match(local, port);
  auto offer = local.is_v4() ? offer_v4 : offer_v6;
  offer(match, true);
  if (!match.exact()) offer(match, false);
  return match.owner();
}

std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port,
                                              const asio::ip::address&, std::uint16_t) {
  return socket_owner_pid(local, port);
}

std::optional<std::string> process_executable_name(std::uint32_t pid) {
  // Rows without an owner (time-wait) carry 0, the idle process, which has
  // no executable (the snapshot lists it under a made-up name).
  if (pid == 0) return std::nullopt;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> name;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != pid) continue;
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    std::wstring_view path(entry.szExeFile);
    if (const auto slash = path.find_last_of(L"\\/"); slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
    std::string file = utf8(path);
    if (!file.empty()) name = std::move(file);
    break;
  }
  ::CloseHandle(snapshot);
  return name;
}

}  // namespace vorn::platform

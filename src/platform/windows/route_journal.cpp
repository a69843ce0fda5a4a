#include "platform/windows/route_journal.hpp"

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vorn::platform::windows_routes {
namespace {

std::string address_text(const SOCKADDR_INET& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &a.Ipv4.sin_addr, text, sizeof text);
  }
  return text;
}

bool read_address(ADDRESS_FAMILY family, const std::string& text, SOCKADDR_INET& out) {
  out = SOCKADDR_INET{};
  out.si_family = family;
  void* target = family == AF_INET6 ? static_cast<void*>(&out.Ipv6.sin6_addr) : static_cast<void*>(&out.Ipv4.sin_addr);
  return ::inet_pton(family, text.c_str(), target) == 1;
}

}  // namespace

std::string RouteJournal::line(const MIB_IPFORWARD_ROW2& row) {
  const bool v6 = row.DestinationPrefix.Prefix.si_family == AF_INET6;
  return std::string(v6 ? "ipv6 " : "ipv4 ") + address_text(row.DestinationPrefix.Prefix) + "/" +
         std::to_string(row.DestinationPrefix.PrefixLength) + " " + address_text(row.NextHop) + " " +
         std::to_string(row.InterfaceLuid.Value) + " " + std::to_string(row.InterfaceIndex);
}

std::optional<MIB_IPFORWARD_ROW2> RouteJournal::parse(const std::string& text) {
  std::istringstream in(text);
  std::string family, prefix, next_hop;
  unsigned long long luid = 0;
  unsigned long index = 0;
  if (!(in >> family >> prefix >> next_hop >> luid >> index)) return std::nullopt;
  ADDRESS_FAMILY f = 0;
  if (family == "ipv4") f = AF_INET;
  else if (family == "ipv6") f = AF_INET6;
  else return std::nullopt;
  const auto slash = prefix.find('/');
  if (slash == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long length = std::strtoul(prefix.c_str() + slash + 1, &end, 10);
  if (*end != '\0' || length > (f == AF_INET ? 32u : 128u)) return std::nullopt;
  MIB_IPFORWARD_ROW2 row{};
  if (!read_address(f, prefix.substr(0, slash), row.DestinationPrefix.Prefix)) return std::nullopt;
  if (!read_address(f, next_hop, row.NextHop)) return std::nullopt;
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(length);
  row.InterfaceLuid.Value = luid;
  row.InterfaceIndex = static_cast<NET_IFINDEX>(index);
  return row;
}

bool RouteJournal::note(const MIB_IPFORWARD_ROW2& row) {
  const std::string text = line(row);
  std::lock_guard lock(mutex_);
  if (noted_.count(text) != 0) return true;
  FILE* file = ::_wfopen(path_.c_str(), L"ab");
  if (file == nullptr) return false;
  const std::string entry = text + "\n";
  // On the disk before the route is in the system: a crash right after
  // the change must find it listed.
  const bool written = std::fwrite(entry.data(), 1, entry.size(), file) == entry.size() && std::fflush(file) == 0 &&
                       ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)))) != 0;
  std::fclose(file);
  if (written) noted_.insert(text);
  return written;
}

std::vector<MIB_IPFORWARD_ROW2> RouteJournal::rows() const {
  std::lock_guard lock(mutex_);
  std::vector<MIB_IPFORWARD_ROW2> out;
  FILE* file = ::_wfopen(path_.c_str(), L"rb");
  if (file == nullptr) return out;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  std::istringstream lines(text);
  for (std::string entry; std::getline(lines, entry);) {
    if (auto row = parse(entry)) out.push_back(*row);
  }
  return out;
}

void RouteJournal::clear() {
  std::lock_guard lock(mutex_);
  ::DeleteFileW(path_.c_str());
  noted_.clear();
}

std::optional<std::wstring> system_journal_path() {
  wchar_t base[MAX_PATH] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  std::wstring dir = std::wstring(base) + L"\\vorn-client";
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
  return dir + L"\\tun-routes.txt";
}

}  // namespace vorn::platform::windows_routes

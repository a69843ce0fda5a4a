// The routes the client has added, written down before each is added: a
// client that is killed (or loses power) leaves the file behind, and the
// next start removes every route it lists, then the file. Windows cannot
// mark a route as ours, so the file is the mark. It lives in the user's
// own local application data, where no other user can plant one.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::platform::windows_routes {

class RouteJournal {
 public:
  explicit RouteJournal(std::wstring path) : path_(std::move(path)) {}

  // Appends `row` (once per process) and flushes it to the disk. False
  // when the file cannot be written: the route may then outlive a kill.
  bool note(const MIB_IPFORWARD_ROW2& row);
  // The rows the file lists; none when there is no file. Lines that do not
  // read as a row are passed over.
  std::vector<MIB_IPFORWARD_ROW2> rows() const;
  // Removes the file: everything it listed is gone.
  void clear();

  const std::wstring& path() const { return path_; }

  // One row as a line and back: family, prefix, next hop, LUID, index.
  static std::string line(const MIB_IPFORWARD_ROW2& row);
  static std::optional<MIB_IPFORWARD_ROW2> parse(const std::string& line);

 private:
  std::wstring path_;
  mutable std::mutex mutex_;
  std::set<std::string> noted_;
};

// %LOCALAPPDATA%\vorn-client\tun-routes.txt, the folder made if need be;
// nothing when the folder is unknown.
std::optional<std::wstring> system_journal_path();

}  // namespace vorn::platform::windows_routes

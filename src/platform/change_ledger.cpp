// The ledger as a text file: appended to and flushed per change, read whole
// at start. A process kill keeps every line written (the system holds it);
// only a power cut could lose the last one.
#include "platform/change_ledger.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vorn::platform {

std::error_code ChangeLedger::record(std::string_view change) {
  if (change.empty() || change.find_first_of("\r\n") != std::string_view::npos)
    return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return ec;
  std::FILE* out = std::fopen(file_.string().c_str(), "ab");
  if (out == nullptr) return std::error_code(errno, std::generic_category());
  const std::string line = std::string(change) + "\n";
  const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
  const int error = errno;
  std::fclose(out);
  return written ? std::error_code() : std::error_code(error, std::generic_category());
}

std::vector<std::string> ChangeLedger::recorded() const {
  std::vector<std::string> changes;
  std::ifstream in(file_, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) changes.push_back(std::move(line));
  }
  return changes;
}

std::error_code ChangeLedger::clear() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  return ec;
}

void ChangeLedger::undo_all(const std::function<void(std::string_view change)>& undo) {
  const std::vector<std::string> changes = recorded();
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) undo(*it);
  (void)clear();
}

std::filesystem::path default_change_ledger_file() {
  const char* data = std::getenv("ProgramData");
  const std::filesystem::path base = data != nullptr && *data != '\0' ? data : "C:\\ProgramData";
  return base / "vorn" / "tun-changes.txt";
}

}  // namespace vorn::platform

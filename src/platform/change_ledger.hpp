// What TUN mode changed on the system, one line per change in a small file
// of the program's data, so the next start can undo what a killed run left.
// Linux marks its routes and rules in the kernel itself (rtm_protocol);
// Windows routes carry no such mark, and this file is it there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::platform {

class ChangeLedger {
 public:
  explicit ChangeLedger(std::filesystem::path file) : file_(std::move(file)) {}

  // Appends `change` (one line, no line break) and hands it to the system
  // before returning, so a kill right after the change cannot lose it.
  std::error_code record(std::string_view change);
  // The changes recorded and not yet cleared, oldest first.
  std::vector<std::string> recorded() const;
  // Forgets every change (they have been undone).
  std::error_code clear();

  // Undoes the recorded changes newest first, then clears them: what the
  // next start does with what a run left.
  void undo_all(const std::function<void(std::string_view change)>& undo);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Where TUN mode keeps its ledger: "%ProgramData%\vorn\tun-changes.txt" on
// Windows (the folder is made on first use).
std::filesystem::path default_change_ledger_file();

}  // namespace vorn::platform

// Reading a path relative to a file's directory, in terms of the system's
// separators and drive names (path_syntax.hpp).
#include "platform/path_syntax.hpp"

namespace vorn::platform {

bool is_anchored_path(std::string_view path) {
  if (path.empty()) return false;
  if (is_path_separator(path.front())) return true;
  return path.size() >= 2 && is_drive_name(path.substr(0, 2));
}

std::string_view parent_directory(std::string_view path) {
  const std::size_t drive = path.size() >= 2 && is_drive_name(path.substr(0, 2)) ? 2 : 0;
  std::size_t cut = path.size();
  while (cut > drive && !is_path_separator(path[cut - 1])) --cut;
  return path.substr(0, cut);
}

std::string resolve_beside(std::string_view directory, std::string_view path) {
  if (path.empty() || directory.empty() || is_anchored_path(path)) return std::string(path);
  std::string out(directory);
  const bool open_end = is_path_separator(out.back()) || (out.size() == 2 && is_drive_name(out));
  if (!open_end) {
    // The separator the directory is written with, else the system's own.
    char separator = is_path_separator('\\') ? '\\' : '/';
    for (auto c = out.rbegin(); c != out.rend(); ++c) {
      if (is_path_separator(*c)) {
        separator = *c;
        break;
      }
    }
    out.push_back(separator);
  }
  out.append(path);
  return out;
}

}  // namespace vorn::platform

// How this system writes file paths: which characters separate components,
// whether a leading component names a drive rather than a file, and how a
// path written in a file is read relative to that file's directory.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

// '/' everywhere; '\\' as well on Windows.
bool is_path_separator(char c);

// A bare drive ("C:") on Windows; never elsewhere.
bool is_drive_name(std::string_view component);

// Whether `path` says where it starts without a directory to start from:
// "/x" everywhere; on Windows also "\x" (the current drive's root), "C:\x",
// "C:x" (that drive's current directory) and "\\server\share\x".
bool is_anchored_path(std::string_view path);

// The directory part of `path`, up to and with its last separator:
// "deploy/" for "deploy/a.toml", "/" for "/a.toml", "C:\" for "C:\a.toml",
// the drive for "C:a.toml", "" for "a.toml".
std::string_view parent_directory(std::string_view path);

// `path` as read from a file in `directory`: an anchored or empty path as
// it is, anything else below `directory` (joined with the separator the
// directory is written with).
std::string resolve_beside(std::string_view directory, std::string_view path);

}  // namespace vorn::platform

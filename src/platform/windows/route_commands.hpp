// The command lines of the tools TUN mode falls back on where a system lacks
// the call (netsh.exe for the adapter's DNS, powershell.exe for its network
// category). Pure: nothing here starts a process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::windows_routes {

// One program with its arguments, each one argv element of the child.
struct Command {
  std::string program;
  std::vector<std::string> arguments;

  // Program and arguments joined by single spaces: how error texts show it.
  std::string line() const;

  bool operator==(const Command&) const = default;
};

// How netsh is told the adapter: name="alias" (quoted) or name=alias with the
// alias's own double quotes removed (unquoted), each one argument.
enum class NameForm { Quoted, Unquoted };

std::string name_argument(std::string_view alias, NameForm form);

// `text` as a PowerShell single-quoted string literal.
std::string powershell_quoted(std::string_view text);

Command set_primary_dns(std::string_view alias, NameForm form, std::string_view server);
Command add_secondary_dns(std::string_view alias, NameForm form, std::string_view server);
// Marks the adapter's network profile private, waiting for Windows to make it.
Command set_network_category(std::string_view alias);

}  // namespace vorn::platform::windows_routes

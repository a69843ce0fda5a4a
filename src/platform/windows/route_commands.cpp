#include "platform/windows/route_commands.hpp"

#include <algorithm>

namespace vorn::platform::windows_routes {
namespace {

Command netsh(std::vector<std::string> arguments) { return Command{"netsh.exe", std::move(arguments)}; }

std::string str(std::string_view text) { return std::string(text); }

}  // namespace

std::string Command::line() const {
  std::string out = program;
  for (const std::string& argument : arguments) {
    out += ' ';
    out += argument;
  }
  return out;
}

std::string name_argument(std::string_view alias, NameForm form) {
  if (form == NameForm::Quoted) return "name=\"" + str(alias) + "\"";
  std::string bare = str(alias);
  std::erase(bare, '"');
  return "name=" + bare;
}

// PowerShell ends a single-quoted string at ' and also at the typographic
// single quotes U+2018 to U+201B; doubling any of them keeps it literal, so
// an alias cannot end the string and add to the script.
std::string powershell_quoted(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
      continue;
    }
    const bool typographic = i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
                             static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                             static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                             static_cast<unsigned char>(text[i + 2]) <= 0x9B;
    if (typographic) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
    out += text[i];
  }
  out += '\'';
  return out;
}

Command set_primary_dns(std::string_view alias, NameForm form, std::string_view server) {
  return netsh({"interface", "ip", "set", "dns", name_argument(alias, form), "static", str(server)});
}

Command add_secondary_dns(std::string_view alias, NameForm form, std::string_view server) {
  return netsh({"interface", "ip", "add", "dns", name_argument(alias, form), str(server), "index=2"});
}

// Windows makes the profile a moment after the adapter appears: the script
// waits up to ten times 200 ms for it. A -Command script is not subject to
// the execution policy, so none is overridden.
Command set_network_category(std::string_view alias) {
  std::string script = "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias " +
                       powershell_quoted(alias) +
                       " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile "
                       "-NetworkCategory Private -ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds "
                       "200; }";
  return Command{"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", std::move(script)}};
}

}  // namespace vorn::platform::windows_routes

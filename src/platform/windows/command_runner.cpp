#include "platform/windows/command_runner.hpp"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <asio/error.hpp>

#include "base/os_error.hpp"
#include "base/output.hpp"
#include "base/printable.hpp"

namespace vorn::platform::windows_routes {
namespace {

// More than any route table prints; beyond it output is read and dropped, so
// a chatty tool can neither block on a full pipe nor fill memory.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
// How often the wait for the tool looks at its pipe.
constexpr DWORD kPollMilliseconds = 15;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A process attribute list with room for one attribute.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) list_ = list;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  bool valid() const { return list_ != nullptr; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

RouteError io_error(DWORD code) {
  const asio::error_code ec(static_cast<int>(code), asio::system_category());
  return RouteError{RouteErrorKind::Io, "io: " + base::os_error_text(ec)};
}

RouteError last_io_error() { return io_error(GetLastError()); }

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The tools print in the OEM code page (that of a console, even when their
// output is a pipe); everything here works in UTF-8. Bytes the code page
// cannot map are kept as they came.
std::string from_oem(const std::string& bytes) {
  if (bytes.empty()) return {};
  const UINT page = GetOEMCP();
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), size, wide.data(), n);
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return bytes;
  std::string out(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

// Only the directories of PATH: not the current directory or the program's
// own, where a planted route.exe would otherwise run with our rights.
std::optional<std::wstring> find_in_path(const std::wstring& program) {
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring path(size, L'\0');
  size = GetEnvironmentVariableW(L"PATH", path.data(), size);
  if (size == 0 || size >= path.size()) return std::nullopt;
  path.resize(size);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        SearchPathW(path.c_str(), program.c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// Takes what the pipe holds now, without blocking.
void drain(HANDLE pipe, std::string& out) {
  char buffer[4096];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, sizeof buffer);
    if (!ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) return;
    if (out.size() < kOutputLimit) out.append(buffer, std::min<std::size_t>(got, kOutputLimit - out.size()));
  }
}

// Without the trailing line breaks and blanks tools end with.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  while (!text.empty() && std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos) {
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

base::Result<CommandOutcome, RouteError> run_checked(CommandRunner& runner, const Command& command) {
  auto outcome = runner.run(command);
  if (!outcome) return outcome;
  if (outcome->exit_code != 0) {
    // The tool's own words say why; the error line only names the command.
    const std::string_view said = trimmed(outcome->output);
    if (!said.empty()) base::err_line("[routes] " + command.program + " said: " + base::printable(said));
    return base::fail(
        RouteError{RouteErrorKind::CommandFailed,
                   "command failed (exit " + std::to_string(outcome->exit_code) + "): " + command.line()});
  }
  return outcome;
}

std::string quote_argument(std::string_view argument) {
  const bool wrap = argument.empty() || argument.find_first_of(" \t\n\v") != std::string_view::npos;
  if (!wrap && argument.find('"') == std::string_view::npos) return std::string(argument);
  std::string out = wrap ? "\"" : "";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each is doubled
    // and one more escapes the quote itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  if (!wrap) {
    out.append(backslashes, '\\');
    return out;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const Command& command) {
  std::string line = quote_argument(command.program);
  for (const std::string& argument : command.arguments) {
    line += ' ';
    line += quote_argument(argument);
  }
  return line;
}

// Each argument reaches the tool as one argv element, byte for byte: the
// argument name="vorn" stands as name=\"vorn\" in the command line (as a
// console user would type it to keep the quotes), so the tool's C runtime
// hands netsh the quotes themselves. No shell sits between, so nothing in an
// argument is read as syntax.
base::Result<CommandOutcome, RouteError> SystemCommandRunner::run(const Command& command) {
  const auto path = find_in_path(widen(command.program));
  if (!path) return base::fail(RouteError{RouteErrorKind::ToolMissing, command.program + " not found in PATH"});

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) return base::fail(last_io_error());
  if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return base::fail(last_io_error());
  // No input: a tool that asks for some reads the end of it at once.
  Handle no_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!no_input.valid()) return base::fail(last_io_error());

  // The tool gets these two handles and no other: without the list it would
  // inherit every inheritable handle of the client (its sockets among them)
  // and hold the client's ports after the client has gone.
  HANDLE inherited[] = {no_input.get(), write_end.get()};
  AttributeList attributes;
  if (!attributes.valid() || !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                        inherited, sizeof inherited, nullptr, nullptr)) {
    return base::fail(last_io_error());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = no_input.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.lpAttributeList = attributes.get();
  std::wstring line = widen(windows_command_line(command));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info)) {
    return base::fail(last_io_error());
  }
  Handle process(info.hProcess);
  CloseHandle(info.hThread);
  // Only the child holds the write end now, so the pipe ends with it.
  write_end.reset();
  no_input.reset();

  std::string bytes;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(time_limit_.count());
  for (;;) {
    drain(read_end.get(), bytes);
    const DWORD waited = WaitForSingleObject(process.get(), kPollMilliseconds);
    if (waited == WAIT_OBJECT_0) break;
    const bool failed = waited == WAIT_FAILED;
    if (failed || GetTickCount64() >= deadline) {
      const RouteError error = failed ? last_io_error() : io_error(WAIT_TIMEOUT);
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return base::fail(error);
    }
  }
  drain(read_end.get(), bytes);
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) return base::fail(last_io_error());
  // As Windows shells show it: 0xC0000005 is -1073741819.
  return CommandOutcome{static_cast<int>(exit_code), from_oem(bytes)};
}

void SystemCommandRunner::sleep(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

}  // namespace vorn::platform::windows_routes

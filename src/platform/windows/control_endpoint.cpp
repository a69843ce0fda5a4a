#include "base/use_tuple.hpp"
#include "platform/control_endpoint.hpp"

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <map>
#include <mutex>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

namespace vorn::platform {
namespace {

using base::use_tuple;
constexpr DWORD kBufferBytes = 65536;

std::wstring widen(const std::string& s) {
  // MultiByteToWideChar fails on a zero length, so an empty string returns early. Otherwise the
  // first call measures and the second fills; with an explicit length no terminating NUL is
  // counted.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Call it straight after the failure, since another system call may overwrite the thread's error
// value.
asio::error_code last_error() { return asio::error_code(static_cast<int>(GetLastError()), asio::system_category()); }

// The instances of each pipe name this process holds. The first instance a
// process creates of a name claims it (FILE_FLAG_FIRST_PIPE_INSTANCE), so
// two programs never serve one name side by side, with clients reaching
// either at random; while one of its instances lives the name stays this
// process's, so further instances need no claim. An instance is closed and
// uncounted under the lock, so a claim is never skipped for a name that
// has just been let go.
struct PipeInstances {
  std::mutex mu;
  std::map<std::wstring, int> live;
};

// Never destroyed: instances may close while the process exits.
PipeInstances& pipe_instances() {
  static auto* instances = new PipeInstances;
  return *instances;
}

// One end of a pipe; a server's instance (with the name it counts under)
// or a client's end (no name, not counted).
class PipeInstance {
 public:
  PipeInstance(asio::windows::stream_handle handle, std::wstring name)
      : handle_(std::move(handle)), name_(std::move(name)) {}
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  ~PipeInstance() {
    if (name_.empty()) return;
    PipeInstances& instances = pipe_instances();
    std::lock_guard lock(instances.mu);
    asio::error_code ignored;
    handle_.close(ignored);
    if (--instances.live[name_] == 0) instances.live.erase(name_);
  }

  asio::windows::stream_handle& handle() { return handle_; }

 private:
  asio::windows::stream_handle handle_;
  std::wstring name_;
};

class PipeStream final : public ControlStream {
 public:
  explicit PipeStream(std::unique_ptr<PipeInstance> instance) : instance_(std::move(instance)) {}

  asio::awaitable<asio::error_code> read_exact(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await asio::async_read(stream(), asio::buffer(out.data(), out.size()), use_tuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<asio::error_code> write_all(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(stream(), asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    co_return ec;
  }

 private:
  asio::windows::stream_handle& stream() { return instance_->handle(); }

  std::unique_ptr<PipeInstance> instance_;
};

// One pipe instance; its first client uses it up.
class PipeListener final : public ControlListener {
 public:
  explicit PipeListener(std::unique_ptr<PipeInstance> instance) : instance_(std::move(instance)) {}

  asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> accept() override {
    asio::windows::stream_handle& handle = instance_->handle();
    auto [ec, n] = co_await asio::async_initiate<decltype(use_tuple), void(asio::error_code, std::size_t)>(
        [&handle](auto handler) {
          asio::windows::overlapped_ptr op(handle.get_executor(), std::move(handler));
          BOOL ok = ConnectNamedPipe(handle.native_handle(), op.get());
          DWORD err = GetLastError();
          if (!ok && err == ERROR_PIPE_CONNECTED) {
            op.complete(asio::error_code(), 0);  // the client came before we waited
          } else if (!ok && err != ERROR_IO_PENDING) {
            op.complete(asio::error_code(static_cast<int>(err), asio::system_category()), 0);
          } else {
            op.release();
          }
        },
        use_tuple);
    (void)n;
    if (ec) co_return std::pair{ec, std::unique_ptr<ControlStream>()};
    co_return std::pair{ec, std::unique_ptr<ControlStream>(std::make_unique<PipeStream>(std::move(instance_)))};
  }
  bool serves_many() const override { return false; }

 private:
  std::unique_ptr<PipeInstance> instance_;
};

// The user running the client, as an SDDL SID string; empty on failure.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  std::wstring out;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// Only this user, SYSTEM and Administrators may open the pipe: it can stop
// the client and switch its traffic off, so other local users must not reach it.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

  PipeSecurity() {
    std::wstring user = current_user_sid();
    // Leaves lpSecurityDescriptor null, which create_control_listener takes as a refusal.
    if (user.empty()) return;
    // P blocks inherited entries; each A;;GA entry grants full access, to SYSTEM (SY),
    // Administrators (BA) and the user's SID. Anyone not listed is denied.
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + L")";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      attributes.lpSecurityDescriptor = descriptor;
  }
  ~PipeSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
  // A copy would free the same descriptor twice.
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
};

}  // namespace

std::string default_control_endpoint() { return R"(\\.\pipe\veilnet-ctl)"; }

std::pair<asio::error_code, std::unique_ptr<ControlListener>> create_control_listener(asio::any_io_executor ex,
                                                                                      const std::string& name) {
  PipeSecurity security;
  // Without a descriptor for this user the pipe is not created at all rather
  // than created open to everyone.
  if (security.attributes.lpSecurityDescriptor == nullptr) return {last_error(), nullptr};
  std::wstring wide = widen(name);
  PipeInstances& instances = pipe_instances();
  std::unique_lock lock(instances.mu);
  const bool claim = instances.live.count(wide) == 0;
  // Where the flag is not honoured (Wine) the claim would pass unnoticed:
  // a name with an instance free or busy already has a server. The wait
  // takes none of that server's instances.
  if (claim) {
    const bool free_instance = WaitNamedPipeW(wide.c_str(), 1) != 0;
    const DWORD why = free_instance ? ERROR_SUCCESS : GetLastError();
    if (free_instance || why == ERROR_SEM_TIMEOUT || why == ERROR_PIPE_BUSY)
      return {ControlEndpointError::already_served, nullptr};
  }
  HANDLE h = CreateNamedPipeW(wide.c_str(),
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (claim ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &security.attributes);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Some other process's instance holds the name.
    if (claim && error == ERROR_ACCESS_DENIED) return {ControlEndpointError::already_served, nullptr};
    return {asio::error_code(static_cast<int>(error), asio::system_category()), nullptr};
  }
  asio::error_code ec;
  asio::windows::stream_handle handle(ex);
  handle.assign(h, ec);
  if (ec) {
    CloseHandle(h);
    return {ec, nullptr};
  }
  ++instances.live[wide];
  lock.unlock();
  return {ec, std::make_unique<PipeListener>(std::make_unique<PipeInstance>(std::move(handle), std::move(wide)))};
}

asio::awaitable<std::pair<asio::error_code, std::unique_ptr<ControlStream>>> connect_control(asio::any_io_executor ex,
                                                                                             const std::string& name) {
  std::wstring wide = widen(name);
  for (int attempt = 0;; ++attempt) {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      asio::error_code ec;
      asio::windows::stream_handle handle(ex);
      handle.assign(h, ec);
      if (ec) {
        CloseHandle(h);
        co_return std::pair{ec, std::unique_ptr<ControlStream>()};
      }
      co_return std::pair{ec, std::unique_ptr<ControlStream>(std::make_unique<PipeStream>(
                                  std::make_unique<PipeInstance>(std::move(handle), std::wstring())))};
    }
    // Every instance busy: the server creates the next one right after a
    // connect. The wait blocks, which only the companion program does.
    if (GetLastError() != ERROR_PIPE_BUSY || attempt == 3)
      co_return std::pair{last_error(), std::unique_ptr<ControlStream>()};
    WaitNamedPipeW(wide.c_str(), 2000);
  }
}

}  // namespace vorn::platform

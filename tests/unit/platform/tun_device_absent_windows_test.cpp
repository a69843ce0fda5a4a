// The Windows adapter where the driver library cannot be used: none beside
// the program, or the one beside it lacks an entry point. Built twice: in a
// directory without wintun.dll, where copies planted in the working
// directory and in a PATH folder must not be loaded either, and beside the
// stand-in that lacks WintunSendPacket.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>

#include <asio/io_context.hpp>

#include "platform/tun_device.hpp"
#include "wintun_test_support.hpp"

namespace vorn::platform {
namespace {

using test::adapter_threads;
using test::os_text;

void expect_refused(const std::string& error) {
  asio::io_context io;
  auto device = open_tun_device(io.get_executor(), "vorn-absent", false);
  ASSERT_FALSE(device) << "an adapter was opened through a library that must not load";
  EXPECT_EQ(device.error(), error);
  // A library that was found but refused is unloaded again.
  EXPECT_EQ(::GetModuleHandleW(L"wintun.dll"), nullptr);
  EXPECT_EQ(adapter_threads(), 0);
}

#ifdef VORN_WINTUN_PARTIAL_BESIDE

TEST(WintunLibraryUnusable, OneLackingAnEntryPointIsRefusedAndUnloaded) {
  expect_refused("wintun: WintunSendPacket: " + os_text(ERROR_PROC_NOT_FOUND));
}

#else

std::wstring program_directory() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

// A directory of the test's own holding a working copy of the stand-in (the
// one beside the adapter's own test, one level up).
class PlantedLibrary {
 public:
  explicit PlantedLibrary(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    dir_ = std::wstring(temp) + name + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(dir_.c_str(), nullptr);
    ok_ = ::CopyFileW((program_directory() + L"\\..\\wintun.dll").c_str(), (dir_ + L"\\wintun.dll").c_str(), FALSE);
  }
  ~PlantedLibrary() {
    ::DeleteFileW((dir_ + L"\\wintun.dll").c_str());
    ::RemoveDirectoryW(dir_.c_str());
  }
  PlantedLibrary(const PlantedLibrary&) = delete;
  PlantedLibrary& operator=(const PlantedLibrary&) = delete;

  const std::wstring& dir() const { return dir_; }
  bool ok() const { return ok_; }

 private:
  std::wstring dir_;
  bool ok_ = false;
};

TEST(WintunLibraryUnusable, NoneBesideTheProgramFailsTheOpen) {
  expect_refused("wintun: " + os_text(ERROR_MOD_NOT_FOUND));
}

TEST(WintunLibraryUnusable, CopiesInTheWorkingDirectoryOrOnPathAreNeverLoaded) {
  PlantedLibrary in_cwd(L"vorn-planted-cwd-");
  PlantedLibrary on_path(L"vorn-planted-path-");
  ASSERT_TRUE(in_cwd.ok() && on_path.ok()) << "the stand-in to plant is missing";

  wchar_t old_cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old_cwd);
  std::wstring old_path(32767, L'\0');
  old_path.resize(::GetEnvironmentVariableW(L"PATH", old_path.data(), static_cast<DWORD>(old_path.size())));
  ASSERT_TRUE(::SetCurrentDirectoryW(in_cwd.dir().c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (on_path.dir() + L";" + old_path).c_str()));

  expect_refused("wintun: " + os_text(ERROR_MOD_NOT_FOUND));

  ::SetCurrentDirectoryW(old_cwd);
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

#endif

}  // namespace
}  // namespace vorn::platform

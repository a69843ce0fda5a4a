// The Windows adapter where the driver library cannot be used: none beside
// the program, the one beside it lacks an entry point, or it is built for
// another processor. Built three times: in a directory without wintun.dll,
// where copies planted in the working directory and in a PATH folder must
// not be loaded either; beside the stand-in that lacks WintunSendPacket; and
// in a directory where the test plants a stand-in marked for ARM64.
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

#if defined(VORN_WINTUN_PARTIAL_BESIDE)

TEST(WintunLibraryUnusable, OneLackingAnEntryPointIsRefusedAndUnloaded) {
  expect_refused("wintun: WintunSendPacket: " + os_text(ERROR_PROC_NOT_FOUND));
}

#elif defined(VORN_WINTUN_WRONG_ARCH_BESIDE)

std::wstring program_directory() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

// A copy of the working stand-in beside this program, marked as built for
// another processor (the PE header's machine field): what a user gets who
// takes the x86 or ARM64 wintun.dll out of the driver's zip.
TEST(WintunLibraryUnusable, OneForAnotherProcessorSaysWhichBuildIsNeeded) {
  const std::wstring copy = program_directory() + L"\\wintun.dll";
  ASSERT_TRUE(::CopyFileW((program_directory() + L"\\..\\..\\wintun.dll").c_str(), copy.c_str(), FALSE));
  HANDLE file = ::CreateFileW(copy.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD pe_offset = 0;
  DWORD done = 0;
  ::SetFilePointer(file, 0x3C, nullptr, FILE_BEGIN);
  ASSERT_TRUE(::ReadFile(file, &pe_offset, sizeof pe_offset, &done, nullptr));
  const WORD arm64 = IMAGE_FILE_MACHINE_ARM64;
  ::SetFilePointer(file, static_cast<LONG>(pe_offset + 4), nullptr, FILE_BEGIN);
  ASSERT_TRUE(::WriteFile(file, &arm64, sizeof arm64, &done, nullptr));
  ::CloseHandle(file);

  expect_refused("wintun: wintun.dll is not the x86-64 (amd64) build: put the amd64 wintun.dll beside vorn-client.exe");
  ::DeleteFileW(copy.c_str());
}

#else

const std::string kNotBeside =
    "wintun: " + os_text(ERROR_MOD_NOT_FOUND) + " (wintun.dll belongs beside vorn-client.exe)";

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

TEST(WintunLibraryUnusable, NoneBesideTheProgramFailsTheOpen) { expect_refused(kNotBeside); }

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

  expect_refused(kNotBeside);

  ::SetCurrentDirectoryW(old_cwd);
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

#endif

}  // namespace
}  // namespace vorn::platform

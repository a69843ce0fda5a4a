// The Windows adapter where the driver library cannot be used: none is
// found, or the one found lacks an entry point. This program lives in a
// directory without wintun.dll; each case points the library search at a
// directory of its choice, which also leaves the working directory out.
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

std::wstring program_directory() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

TEST(WintunLibraryUnusable, FailsTheOpenWithTheCauseAndStartsNothing) {
  struct Case {
    const wchar_t* search;  // below this program's directory
    std::string error;
  };
  const Case cases[] = {
      {L"", "wintun: " + os_text(ERROR_MOD_NOT_FOUND)},
      {L"\\partial", "wintun: WintunSendPacket: " + os_text(ERROR_PROC_NOT_FOUND)},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(::SetDllDirectoryW((program_directory() + c.search).c_str()));
    auto device = open_tun_device(io.get_executor(), "vorn-absent", false);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), c.error);
    // A library that was found but refused is unloaded again.
    EXPECT_EQ(::GetModuleHandleW(L"wintun.dll"), nullptr);
    EXPECT_EQ(adapter_threads(), 0);
  }
}

}  // namespace
}  // namespace vorn::platform

// The control pipe's security descriptor, read back from a client handle:
// only SYSTEM, Administrators and the user who runs the client may open it,
// and nothing is inherited that could widen that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Asio first: it brings in winsock2.h before windows.h, as Windows needs.
#include <asio/io_context.hpp>

#include "platform/control_endpoint.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

namespace vorn::platform {
namespace {

// The converted string is allocated by Windows and has to go back through LocalFree once copied.
// The "?" returned on failure equals no real SID, so the final comparison fails visibly.
std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

std::string current_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The first call has no buffer and serves to learn the size. The SID read later points into buf,
  // so it is turned into text before buf goes away.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

TEST(ControlPipe, OnlyOwnerSystemAndAdministratorsMayOpenIt) {
  asio::io_context io;
  // The process id keeps test runs at the same time from sharing a pipe name.
  const std::string name = R"(\\.\pipe\vorn-test-ctl-)" + std::to_string(GetCurrentProcessId());
  auto [ec, listener] = create_control_listener(io.get_executor(), name);
  ASSERT_FALSE(ec) << ec.message();

  // READ_CONTROL is enough to read the security descriptor and asks for no data access.
  HANDLE client = CreateFileA(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor);
  CloseHandle(client);
  ASSERT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a NULL DACL lets everyone in";

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries could widen access";

  std::vector<std::string> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Checked before the cast below, which fits this entry type alone.
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inside the entry, beginning at SidStart, so that field's address is the
    // SID's address.
    allowed.push_back(sid_text(&allow->SidStart));
  }
  // dacl points into this block, so it is freed after the loop and dacl is not freed separately.
  LocalFree(descriptor);
  EXPECT_EQ(allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", current_user()}));
}

}  // namespace
}  // namespace vorn::platform

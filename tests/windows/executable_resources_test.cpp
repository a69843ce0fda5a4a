// The three executables' manifest and version resource, read back from the
// built files as Windows reads them: started as the user is (asInvoker), the
// ANSI calls in UTF-8, long paths, Windows 10/11, and the build id as their
// version.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "client/build_info.hpp"

namespace vorn {
namespace {

std::wstring build_directory() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  for (int up = 0; up < 3; ++up) path.resize(path.find_last_of(L"\\/"));  // tests\windows\<this>.exe
  return path;
}

std::string manifest_of(const std::wstring& exe) {
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (HGLOBAL loaded = ::LoadResource(module, found)) {
      text.assign(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found));
    }
  }
  ::FreeLibrary(module);
  return text;
}

std::string version_value(const std::wstring& exe, const wchar_t* name) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(exe.c_str(), 0, size, data.data())) return {};
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!::VerQueryValueW(data.data(), key.c_str(), &value, &length) || length == 0) return {};
  std::wstring wide(static_cast<const wchar_t*>(value), length - 1);
  return std::string(wide.begin(), wide.end());
}

TEST(ExecutableResources, EachCarriesItsManifestAndTheBuildId) {
  for (const wchar_t* name : {L"vorn-client", L"vorn-server", L"vornctl"}) {
    const std::wstring exe = build_directory() + L"\\" + name + L".exe";
    SCOPED_TRACE(std::string(exe.begin(), exe.end()));
    const std::string manifest = manifest_of(exe);
    ASSERT_FALSE(manifest.empty()) << "no manifest resource";
    for (const char* part : {
             "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
             ">UTF-8</activeCodePage>",
             ">true</longPathAware>",
             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
         }) {
      EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(version_value(exe, L"ProductVersion"), client::kBuildId);
    EXPECT_EQ(version_value(exe, L"FileVersion"), client::kBuildId);
    const std::wstring wide(name);
    EXPECT_EQ(version_value(exe, L"OriginalFilename"), std::string(wide.begin(), wide.end()) + ".exe");
  }
}

}  // namespace
}  // namespace vorn

/*
 * Sets up one path per case under a fresh temporary directory and checks that
 * make_private_directory and check_private_directory give the same verdict on it. A case without a
 * prepare step starts with no path at all, so the make call has to create it.
 */
#include "platform/linux/private_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "platform/control_endpoint.hpp"

namespace vorn::platform {
namespace {

class PrivateDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vorn-private-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::string base_;
};

TEST_F(PrivateDirectory, OnlyARealDirectoryOfThisUserWithoutAccessForOthersPasses) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // empty: leave absent
    std::error_code expected;
  };
  auto dir_with_mode = [](mode_t mode) {
    // The chmod after mkdir sets the exact mode, since mkdir's own mode is reduced by the umask.
    return [mode](const std::string& d) {
      ::mkdir(d.c_str(), 0700);
      ::chmod(d.c_str(), mode);
    };
  };
  const std::error_code unsafe = ControlEndpointError::unsafe_directory;
  const Case cases[] = {
      {"absent", {}, {}},
      {"own 0700", dir_with_mode(0700), {}},
      {"own 0755", dir_with_mode(0755), unsafe},
      {"own 0710", dir_with_mode(0710), unsafe},
      {"own 0703", dir_with_mode(0703), unsafe},
      {"symbolic link to an own 0700 directory",
       [this](const std::string& d) {
         ::mkdir((base_ + "/target").c_str(), 0700);
         ::symlink((base_ + "/target").c_str(), d.c_str());
       },
       unsafe},
      {"regular file", [](const std::string& d) { std::ofstream(d) << "x"; }, unsafe},
      {"0700 of another user",
       [root](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         // Changing the owner takes root. Otherwise the directory stays this user's own 0700 one,
         // and the case expects success.
         if (root) (void)!::chown(d.c_str(), 65534, 65534);
       },
       root ? unsafe : std::error_code()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = base_ + "/case" + std::to_string(n++);
    if (c.prepare) c.prepare(dir);
    // The make call goes first: in the absent case the check would otherwise report a missing
    // directory.
    EXPECT_EQ(make_private_directory(dir), c.expected) << c.name;
    EXPECT_EQ(check_private_directory(dir), c.expected) << c.name;
    if (!c.expected) {
      struct stat st {};
      // lstat does not follow links, so a symbolic link could not pass as a directory here.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }
  EXPECT_EQ(check_private_directory(base_ + "/never-made"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vorn::platform

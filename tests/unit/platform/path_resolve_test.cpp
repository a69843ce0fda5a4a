// Paths written in a configuration file, read relative to the file's own
// directory: the forms each system writes, anchored ones left as they are.
#include <gtest/gtest.h>

#include <string>

#include "platform/path_syntax.hpp"

namespace vorn::platform {
namespace {

struct Case {
  std::string file;      // the configuration file's path
  std::string written;   // a path as the file writes it
  std::string resolved;  // what the program opens
};

void check(const Case& c) {
  SCOPED_TRACE(c.file + " + " + c.written);
  EXPECT_EQ(resolve_beside(parent_directory(c.file), c.written), c.resolved);
}

TEST(PathResolve, RelativePathsAreReadBesideTheFile) {
  const Case cases[] = {
      {"deploy/vorn-server.toml", "certs/server.pem", "deploy/certs/server.pem"},
      {"vorn-server.toml", "certs/server.pem", "certs/server.pem"},
      {"/etc/vorn/server.toml", "server.key", "/etc/vorn/server.key"},
      {"/server.toml", "certs/server.pem", "/certs/server.pem"},
      {"deploy//server.toml", "a.pem", "deploy//a.pem"},
      {"deploy/server.toml", "/abs/a.pem", "/abs/a.pem"},
      {"deploy/server.toml", "", ""},
#ifdef _WIN32
      // The shipped server as a Windows user starts it.
      {"deploy\\vorn-server.toml", "certs\\server.pem", "deploy\\certs\\server.pem"},
      {"deploy\\vorn-server.toml", "certs/server.pem", "deploy\\certs/server.pem"},
      {"C:\\Users\\J\xc3\xb6rg\\vorn\\server.toml", "certs\\a.pem", "C:\\Users\\J\xc3\xb6rg\\vorn\\certs\\a.pem"},
      {"C:\\server.toml", "a.pem", "C:\\a.pem"},
      {"C:server.toml", "a.pem", "C:a.pem"},
      {"\\\\host\\share\\server.toml", "a.pem", "\\\\host\\share\\a.pem"},
      // Anchored forms name their own place.
      {"deploy\\server.toml", "C:\\certs\\a.pem", "C:\\certs\\a.pem"},
      {"deploy\\server.toml", "d:/certs/a.pem", "d:/certs/a.pem"},
      {"deploy\\server.toml", "C:a.pem", "C:a.pem"},
      {"deploy\\server.toml", "\\certs\\a.pem", "\\certs\\a.pem"},
      {"deploy\\server.toml", "\\\\host\\share\\a.pem", "\\\\host\\share\\a.pem"},
#else
      // Elsewhere a backslash and a colon are parts of a name.
      {"deploy/server.toml", "C:\\certs\\a.pem", "deploy/C:\\certs\\a.pem"},
      {"dir\\server.toml", "a.pem", "a.pem"},
#endif
  };
  for (const Case& c : cases) check(c);
}

// A directory handed in as it is (the server's tests name one): joined
// with the separator it is written with, else the system's own.
TEST(PathResolve, ADirectoryWithoutItsLastSeparator) {
  EXPECT_EQ(resolve_beside("/srv/conf", "certs/a.pem"), "/srv/conf/certs/a.pem");
#ifdef _WIN32
  EXPECT_EQ(resolve_beside("deploy", "certs\\a.pem"), "deploy\\certs\\a.pem");
  EXPECT_EQ(resolve_beside("C:", "a.pem"), "C:a.pem");
#else
  EXPECT_EQ(resolve_beside("deploy", "certs/a.pem"), "deploy/certs/a.pem");
#endif
}

}  // namespace
}  // namespace vorn::platform

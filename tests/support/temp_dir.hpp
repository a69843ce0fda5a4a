// A fresh temporary directory for a test, removed with the object.
#pragma once

#include <string>
#include <string_view>

namespace vorn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/relative, whether or not it exists.
  std::string path(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `text` to path()/relative, creating parent folders.
  std::string write(const std::string& relative, std::string_view text) const;

 private:
  std::string path_;
};

}  // namespace vorn::test

// The command line as UTF-8, whatever the system's code page: Windows hands
// main() its arguments in the ANSI code page, which cannot hold every name a
// user's folders have, so there they are read again from the UTF-16 command
// line. Elsewhere the bytes are the arguments.
#pragma once

#include <string>
#include <vector>

namespace vorn::platform {

class ProgramArguments {
 public:
  // `argc` and `argv` as main() got them.
  ProgramArguments(int argc, char** argv);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;

  // The program's own name first, as main() counts them.
  int argc() const { return static_cast<int>(values_.size()); }
  // Null-terminated, valid while this object lives.
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> values_;
  std::vector<char*> pointers_;
};

}  // namespace vorn::platform

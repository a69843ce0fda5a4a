#include "base/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/output.hpp"

namespace vorn::base {

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit: static destructors must not run while worker threads still use them.
  std::_Exit(status);
}

void exit_fatal(std::string_view debug_text) {
  std::string line = "Error: ";
  line.append(debug_text);
  err_line(line);
  exit_process(1);
}

}  // namespace vorn::base

#include "base/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/output.hpp"

namespace vorn::base {

namespace {

std::mutex& undo_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::function<void()>>& undo_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

}  // namespace

void at_exit_undo(std::function<void()> undo) {
  std::lock_guard lock(undo_mutex());
  undo_hooks().push_back(std::move(undo));
}

void exit_process(int status) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(undo_mutex());
    hooks.swap(undo_hooks());
  }
  for (auto& hook : hooks) hook();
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

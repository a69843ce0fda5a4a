/*
 * Copies the arguments into owned strings, then builds a null-terminated array of pointers into
 * them.
 */
#include "platform/program_arguments.hpp"

namespace vorn::platform {

ProgramArguments::ProgramArguments(int argc, char** argv) : values_(argv, argv + argc) {
  for (std::string& value : values_) pointers_.push_back(value.data());
  pointers_.push_back(nullptr);
}

}  // namespace vorn::platform

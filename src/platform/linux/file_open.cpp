/*
 * Hands the path to fopen byte for byte, with no conversion.
 */
#include "platform/file_open.hpp"

namespace vorn::platform {

std::FILE* open_for_reading(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace vorn::platform

// The only way the program prints. stdout carries the listed progress lines,
// stderr everything else. Each call writes one whole line atomically with
// respect to other threads; a failed write is ignored, never fatal.
#pragma once

#include <string_view>

namespace vorn::base {

void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace vorn::base

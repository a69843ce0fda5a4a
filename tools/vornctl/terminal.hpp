// Whether stdout is a terminal, and how `vornctl watch` redraws one.
#pragma once

namespace vorn::vornctl {

bool stdout_is_terminal();
// Before the first frame on a terminal: lets a Windows console take the
// redraw sequence (POSIX terminals take it as they are).
void prepare_terminal();

}  // namespace vorn::vornctl

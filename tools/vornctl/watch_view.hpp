// The live view of `vornctl watch`: one frame of text from the latest status
// and the one before it (for the rates). Pure, so that a test can draw it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/control_response.hpp"

namespace vorn::vornctl {

// The history as a sparkline, one character a ping (the newest last, at most
// `width`): eight heights from the fastest to the slowest ping shown, "x" for
// a lost ping.
std::string sparkline(const std::vector<std::optional<double>>& history, std::size_t width);

// "512 B/s", "1.5 KB/s", "12.0 MB/s".
std::string rate_text(double bytes_per_second);

// The frame's lines: the client's mode, per upstream its state, round trip,
// jitter, loss, throughput both ways and sparkline, then the busiest flows.
// `previous` and `seconds` (since it) give the rates; without them, "-".
std::vector<std::string> watch_frame(const control::StatusReport& now, const control::StatusReport* previous,
                                     double seconds);

}  // namespace vorn::vornctl

// LineSink: where a component writes its one-line messages. Start-up leaves
// it empty (the component then uses base::out_line / base::err_line); tests
// pass a collector.
#pragma once

#include <functional>
#include <string_view>

namespace vorn::dns {

using LineSink = std::function<void(std::string_view)>;

}  // namespace vorn::dns

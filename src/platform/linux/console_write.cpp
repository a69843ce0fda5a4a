#include "platform/console_write.hpp"

namespace vorn::platform {

// A terminal here takes UTF-8 bytes.
bool write_to_console(std::FILE*, std::string_view) { return false; }

}  // namespace vorn::platform

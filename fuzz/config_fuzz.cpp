// Fuzz target: the configuration loader must turn any UTF-8 text into a
// configuration or a one-line error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "client/config/config_load.hpp"
#include "client/config/config_validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The file reader rejects ill-formed UTF-8 before the TOML reader runs.
  if (!vorn::base::is_valid_utf8(text)) return 0;
  auto loaded = vorn::client::parse_config_text(text);
  if (loaded) {
    auto validated = vorn::client::validate_config(std::move(loaded).value(), [](std::string_view) {});
    (void)validated;
  } else if (loaded.error().message.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}

// Reading the configuration file into a ClientConfig: the schema, its
// defaults and widths, and rejection of keys the schema does not list.
// Nothing here validates meaning; see config_validate.hpp.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "client/config/config_error.hpp"

namespace vorn::client {

// Parses TOML text that is already known to be UTF-8.
base::Result<ClientConfig, ConfigError> parse_config_text(std::string_view text);

// Reads the whole file, checks it is UTF-8, then parses it.
base::Result<ClientConfig, ConfigError> read_config_file(const std::string& path);

}  // namespace vorn::client

// Normalising and validating a loaded ClientConfig: deprecation warnings,
// lowering of the legacy single-upstream fields, the listen address, the
// default upstream, and every check made before anything starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "client/config/config_error.hpp"

namespace vorn::client {

// Receives each warning line as it is produced.
using WarningSink = std::function<void(std::string_view)>;

base::Result<ClientConfig, ConfigError> validate_config(ClientConfig config, const WarningSink& warn);

// read_config_file followed by validate_config.
base::Result<ClientConfig, ConfigError> load_config(const std::string& path, const WarningSink& warn);

}  // namespace vorn::client

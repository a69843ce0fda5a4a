// The ordered lists of public DNS servers the client asks for real
// addresses: the direct list and the geo-local list. Repeats never enter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/socket_address.hpp"

namespace vorn::dns {

using ServerList = std::vector<base::SocketAddress>;

// `upstream_direct` first when it is a socket address, else 9.9.9.9:53;
// then 77.88.8.8:53, 8.8.8.8:53 and 1.1.1.1:53.
ServerList direct_server_list(const std::optional<std::string>& upstream_direct);

// `upstream_geo_local` first when it is a socket address; then 77.88.8.8:53,
// 8.8.8.8:53 and 1.1.1.1:53.
ServerList geo_local_server_list(const std::optional<std::string>& upstream_geo_local);

}  // namespace vorn::dns

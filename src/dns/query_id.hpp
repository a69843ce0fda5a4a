// IDs for the queries this client sends: drawn from the system random
// source, so an off-path sender cannot guess which reply we will accept.
#pragma once

#include <cstdint>

namespace vorn::dns {

std::uint16_t random_query_id();

}  // namespace vorn::dns

// The measure keeper: an upstream in a fastest group is measured by the
// heartbeats of its connections, so each such upstream keeps one connection
// up even while no flow uses it. One small task per upstream looks once a
// ping interval and dials when none is left; a failed dial counts against
// the upstream's circuit breaker, as any dial does.
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "client/upstream/pool_map.hpp"

namespace vorn::client {

void start_measure_keeper(asio::any_io_executor executor, std::shared_ptr<PoolMap> pools,
                          std::chrono::milliseconds interval);

}  // namespace vorn::client

// The pool warm-up, run once at start-up: dials `pool_min_size` connections
// for each pool in turn, at most 8 s per pool, and prints the summary line.
// Nothing tops the pools up afterwards; acquire dials on demand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/upstream/pool_map.hpp"

namespace vorn::client {

// Must run on a strand. Returns the number of connections added.
asio::awaitable<std::size_t> run_warm_up(std::shared_ptr<PoolMap> pools,
                                         std::chrono::milliseconds per_pool_limit = std::chrono::seconds(8));

// Starts run_warm_up as a task of its own; start-up does not wait for it.
void start_warm_up(asio::any_io_executor executor, std::shared_ptr<PoolMap> pools);

}  // namespace vorn::client

// The heartbeat of one pooled connection: pings an idle connection every
// 10 s (or every connection each measure interval, for a path that is
// measured), retires it when the peer stops answering, records each ping's
// round trip or loss in the upstream's quality record, and takes whatever
// else arrives on stream 0. Dropping the connection stops it at once, so it
// never keeps a connection alive by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "client/upstream/upstream_quality.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

struct PooledConnection;

struct HeartbeatTimings {
  std::chrono::milliseconds interval{10000};
  std::chrono::milliseconds pong_wait{20000};
  // Above zero: a ping every this long, with streams open too (the path is
  // measured for a fastest group).
  std::chrono::milliseconds measure_interval{0};
};

// The token of the n-th ping: n as 4 bytes, big-endian.
cloak::HeartbeatToken heartbeat_token(std::uint32_t sequence);

// Starts the task on its own strand of `executor`. It ends when the
// connection dies or is retired, or when the returned handle (kept by the
// connection) is dropped.
std::shared_ptr<void> start_heartbeat(asio::any_io_executor executor, std::weak_ptr<PooledConnection> connection,
                                      std::string upstream_id, HeartbeatTimings timings,
                                      std::shared_ptr<UpstreamQuality> quality = {});

}  // namespace vorn::client

// TunnelOpener: how the inbound handlers get tunnel streams. The pool map
// implements it; handlers see only this, so they never reach into pools.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "cloak/mux_stream.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

// An open tunnel stream. `hold` keeps the stream counted on its pooled
// connection (or keeps a dedicated connection alive) until it is dropped;
// it is declared first so the stream is dropped before it.
struct TunnelStream {
  std::shared_ptr<void> hold;
  cloak::MuxStream stream;
  cloak::Caps caps;         // agreed on the stream's connection
  std::string upstream_id;  // the upstream the stream was finally opened on
};

// Errors keep the kind of the failure they wrap (a reset, an ended connection).
using TunnelOpenResult = base::Result<TunnelStream, base::Failure>;

class TunnelOpener {
 public:
  virtual ~TunnelOpener() = default;

  // Shared pooled connections, falling over once between the upstream and
  // its fallback. Errors begin with the label.
  virtual asio::awaitable<TunnelOpenResult> open_with_fallback(std::string label, std::string upstream_id,
                                                               cloak::VflowRequest request) = 0;
  // The same on a connection dialed for this stream alone.
  virtual asio::awaitable<TunnelOpenResult> open_dedicated_with_fallback(std::string label, std::string upstream_id,
                                                                         cloak::VflowRequest request) = 0;
  // One upstream's pool, no fallback; no pool gives the no-pool text.
  virtual asio::awaitable<TunnelOpenResult> open_pooled(std::string label, std::string upstream_id,
                                                        cloak::VflowRequest request) = 0;
  // One failure in the upstream's health record, waiting for its lock.
  virtual asio::awaitable<void> record_failure(std::string upstream_id) = 0;
  virtual bool has_pool(const std::string& upstream_id) const = 0;
};

}  // namespace vorn::client

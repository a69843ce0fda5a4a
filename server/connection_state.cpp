#include "server/connection_state.hpp"

#include <asio/dispatch.hpp>

#include "platform/socket_shutdown.hpp"
#include "server/udp_association.hpp"

namespace vorn::server {

void ConnectionState::log(std::string_view what) const { context_->log(who_ + " " + std::string(what)); }

// A user can make stream lines as fast as they open streams: each kind,
// named by the line's first two words ("connect to", "bad request:"),
// prints once per quiet period.
void ConnectionState::log_stream(std::uint32_t stream_id, std::string_view what) const {
  const auto first = what.find(' ');
  const auto second = first == std::string_view::npos ? first : what.find(' ', first + 1);
  context_->log_throttled(what.substr(0, second),
                          who_ + " stream " + std::to_string(stream_id) + ": " + std::string(what));
}

void ConnectionState::count_received(std::size_t n) {
  const std::uint64_t total = received_.fetch_add(n, std::memory_order_relaxed) + n;
  const std::uint64_t limit = context_->config.faults.close_after_bytes;
  if (limit == 0 || total < limit || cut_.exchange(true)) return;
  log("fault switch: cutting the connection after " + std::to_string(total) + " bytes received");
  // The dispatcher owns the socket and runs on a strand inside the
  // connection's, so there, while it is alive, the descriptor is still its
  // own. Shutting it down ends the dispatcher as if the peer had gone.
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->mux_.is_alive()) platform::shut_down_both_ways(self->socket_handle_);
  });
}

void ConnectionState::close_association(std::uint32_t id) {
  auto it = associations_.find(id);
  if (it == associations_.end()) return;
  if (auto association = it->second.lock()) association->stop();
}

}  // namespace vorn::server

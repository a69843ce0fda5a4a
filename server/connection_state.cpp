#include "server/connection_state.hpp"

#include "platform/socket_shutdown.hpp"
#include "server/udp_association.hpp"

namespace vorn::server {

void ConnectionState::log(std::string_view what) const { context_->log(who_ + " " + std::string(what)); }

void ConnectionState::log_stream(std::uint32_t stream_id, std::string_view what) const {
  context_->log(who_ + " stream " + std::to_string(stream_id) + ": " + std::string(what));
}

void ConnectionState::count_received(std::size_t n) {
  received_ += n;
  const std::uint64_t limit = context_->config.faults.close_after_bytes;
  if (limit == 0 || cut_ || received_ < limit) return;
  cut_ = true;
  log("fault switch: cutting the connection after " + std::to_string(received_) + " bytes received");
  // The dispatcher owns the socket and runs on a strand inside this one, so
  // while it is alive here the descriptor is still its own. Shutting it down
  // ends the dispatcher as if the peer had gone.
  if (!mux_.is_alive()) return;
  platform::shut_down_both_ways(socket_handle_);
}

void ConnectionState::close_association(std::uint32_t id) {
  auto it = associations_.find(id);
  if (it == associations_.end()) return;
  if (auto association = it->second.lock()) association->stop();
}

}  // namespace vorn::server

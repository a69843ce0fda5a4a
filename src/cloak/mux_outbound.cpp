#include "cloak/mux_outbound.hpp"

#include "base/use_tuple.hpp"
#include "cloak/mux_frame.hpp"

namespace vorn::cloak {
namespace {

std::size_t cost(const MuxCommand& c) { return kMuxHeaderSize + c.payload.size(); }

}  // namespace

bool MuxOutbound::queue_locked(MuxCommand command) {
  Lane& lane = lanes_[command.stream_id];
  lane.bytes += command.payload.size();
  lane.frames.push_back(std::move(command));
  if (!lane.listed) {
    lane.listed = true;
    // Little queued: its turn comes before the streams that have more.
    if (lane.bytes <= kMuxTurnBytes) fresh_.push_back(lane.frames.back().stream_id);
    else rotation_.push_back(lane.frames.back().stream_id);
  }
  const bool was_idle = idle_;
  idle_ = false;
  return was_idle;
}

void MuxOutbound::wake() { wake_.try_send(asio::error_code{}, true); }

MuxOutbound::Put MuxOutbound::put_data(MuxCommand& command, const std::shared_ptr<MuxSignal>& room) {
  bool must_wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Put::Closed;
    auto it = lanes_.find(command.stream_id);
    if (it != lanes_.end() && it->second.bytes >= kMuxLaneBytes) {
      it->second.room = room;
      return Put::Full;
    }
    must_wake = queue_locked(std::move(command));
  }
  if (must_wake) wake();
  return Put::Queued;
}

bool MuxOutbound::put(MuxCommand command) {
  bool must_wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    must_wake = queue_locked(std::move(command));
  }
  if (must_wake) wake();
  return true;
}

bool MuxOutbound::put_priority(MuxCommand command) {
  bool must_wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    priority_.push_back(std::move(command));
    must_wake = idle_;
    idle_ = false;
  }
  if (must_wake) wake();
  return true;
}

void MuxOutbound::request_stop() {
  bool must_wake = false;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    must_wake = idle_;
    idle_ = false;
  }
  if (must_wake) wake();
}

MuxOutbound::Take MuxOutbound::take(std::vector<MuxCommand>& out, std::size_t budget) {
  std::vector<std::shared_ptr<MuxSignal>> rooms;
  const std::size_t before = out.size();
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    while (!priority_.empty()) {
      taken += cost(priority_.front());
      out.push_back(std::move(priority_.front()));
      priority_.pop_front();
    }
    while (taken < budget && !(fresh_.empty() && rotation_.empty())) {
      const bool fresh = !fresh_.empty() && (fresh_turn_ || rotation_.empty());
      fresh_turn_ = !fresh;
      auto& from = fresh ? fresh_ : rotation_;
      const std::uint32_t id = from.front();
      from.pop_front();
      Lane& lane = lanes_[id];
      std::size_t turn = 0;
      // At least one frame, then as many as still fit the turn.
      while (!lane.frames.empty() && (turn == 0 || turn + cost(lane.frames.front()) <= kMuxTurnBytes)) {
        MuxCommand& next = lane.frames.front();
        turn += cost(next);
        lane.bytes -= next.payload.size();
        out.push_back(std::move(next));
        lane.frames.pop_front();
      }
      taken += turn;
      if (lane.room && lane.bytes < kMuxLaneBytes) rooms.push_back(std::move(lane.room));
      if (!lane.frames.empty()) {
        rotation_.push_back(id);
      } else {
        lanes_.erase(id);
      }
    }
    if (out.size() == before) {
      if (stop_) return Take::Stop;
      idle_ = true;
    }
  }
  // Woken outside the lock: a writer on another thread runs at once.
  for (auto& room : rooms) room->try_send(asio::error_code{}, true);
  return out.size() == before ? Take::Idle : Take::Frames;
}

asio::awaitable<bool> MuxOutbound::wait() {
  auto [ec, woken] = co_await wake_.async_receive(base::use_tuple);
  (void)woken;
  co_return !ec;
}

void MuxOutbound::close() {
  std::vector<std::shared_ptr<MuxSignal>> rooms;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, lane] : lanes_) {
      if (lane.room) rooms.push_back(std::move(lane.room));
    }
    lanes_.clear();
    fresh_.clear();
    rotation_.clear();
    priority_.clear();
  }
  // A writer waiting for room tries again and finds the connection closed.
  for (auto& room : rooms) room->try_send(asio::error_code{}, true);
  wake_.cancel();
  wake_.close();
}

}  // namespace vorn::cloak

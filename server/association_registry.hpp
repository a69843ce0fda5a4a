// The process-wide table of live UDP associations: each id names the user
// whose stream registered it, so a native UDP packet is accepted only under
// that user's key. Ids are unique for the life of the process (never 0).
// Each entry also holds the association's native UDP replay window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cloak/replay_window.hpp"

namespace vorn::server {

class UdpAssociation;

class AssociationRegistry {
 public:
  explicit AssociationRegistry(std::size_t users) : live_(users) {}

  // Registers the association under a fresh id and returns the id.
  std::uint32_t add(std::size_t user, std::weak_ptr<UdpAssociation> association);
  void remove(std::uint32_t id);
  // The live association with this id, when it belongs to `user`.
  std::shared_ptr<UdpAssociation> find(std::uint32_t id, std::size_t user) const;
  // Marks the nonce of an authenticated packet for association `id` as
  // seen; false when it was seen before, is too old, or the id is gone.
  bool admit_native(std::uint32_t id, const cloak::NativeUdpNonce& nonce);
  // Whether `user` has any live association: only their keys are worth trying.
  bool has_live(std::size_t user) const { return live_[user].load(std::memory_order_acquire) > 0; }
  std::size_t users() const { return live_.size(); }

 private:
  struct Entry {
    std::size_t user = 0;
    std::weak_ptr<UdpAssociation> association;
    // Made on the first native packet: most associations never see one.
    std::unique_ptr<cloak::NativeUdpReplayFilter> replay;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::vector<std::atomic<std::uint32_t>> live_;
  std::uint32_t next_id_ = 1;
};

}  // namespace vorn::server

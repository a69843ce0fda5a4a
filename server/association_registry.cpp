/*
 * Keeps a map from id to association and a count of entries for each user. Adding and removing
 * change both under one mutex. has_live reads a count without that mutex, which is why the counts
 * are atomic.
 */
#include "server/association_registry.hpp"

namespace vorn::server {

std::uint32_t AssociationRegistry::add(std::size_t user, std::weak_ptr<UdpAssociation> association) {
  std::lock_guard lock(mutex_);
  // After 2^32 associations the counter wraps; skip 0 and ids still in use.
  while (next_id_ == 0 || entries_.contains(next_id_)) ++next_id_;
  const std::uint32_t id = next_id_++;
  entries_.emplace(id, Entry{user, std::move(association), nullptr});
  live_[user].fetch_add(1, std::memory_order_acq_rel);
  return id;
}

void AssociationRegistry::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // An unknown id leaves before the count is touched, so removing twice cannot lower it twice.
  if (it == entries_.end()) return;
  live_[it->second.user].fetch_sub(1, std::memory_order_acq_rel);
  entries_.erase(it);
}

std::shared_ptr<UdpAssociation> AssociationRegistry::find(std::uint32_t id, std::size_t user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.user != user) return nullptr;
  // The entry holds only a weak pointer, so an association destroyed but not yet removed gives
  // null.
  return it->second.association.lock();
}

// The owner of the id is not checked here; find does that.
bool AssociationRegistry::admit_native(std::uint32_t id, const cloak::NativeUdpNonce& nonce) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  auto& replay = it->second.replay;
  if (!replay) replay = std::make_unique<cloak::NativeUdpReplayFilter>();
  return replay->accept(nonce);
}

}  // namespace vorn::server

#include "server/resource_limits.hpp"

#include <algorithm>

namespace vorn::server {
namespace {

constexpr std::array<std::uint64_t, kHeldKinds> kPerUserDefaults{kDefaultStreamsPerUser, kDefaultTargetSocketsPerUser,
                                                                 kDefaultAssociationsPerUser};
constexpr std::string_view kKeys[kHeldKinds] = {"streams", "target_sockets", "associations"};

std::size_t at(Held kind) { return static_cast<std::size_t>(kind); }

// Adds one unless the counter is at `limit`.
bool add_below(std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
  std::uint64_t now = counter.load(std::memory_order_relaxed);
  do {
    if (now >= limit) return false;
  } while (!counter.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::string_view held_name(Held kind) {
  static constexpr std::string_view kNames[kHeldKinds] = {"streams", "target sockets", "associations"};
  return kNames[at(kind)];
}

Limits derive_limits(const LimitSettings& settings, std::optional<std::uint64_t> descriptors, std::uint64_t in_use,
                     std::size_t users, std::vector<std::string>& notes) {
  const std::uint64_t budget = descriptors.value_or(kDescriptorsWithoutLimit);
  const std::uint64_t kept = in_use + kReservedDescriptors;
  const std::uint64_t usable = budget > kept ? budget - kept : 0;
  Limits derived;
  derived.per_server[at(Held::TargetSocket)] = std::max<std::uint64_t>(1, usable * 5 / 8);
  derived.per_server[at(Held::Association)] = std::max<std::uint64_t>(1, usable / 8);
  derived.per_server[at(Held::Stream)] =
      derived.per_server[at(Held::TargetSocket)] + derived.per_server[at(Held::Association)];
  Limits out;
  for (std::size_t k = 0; k < kHeldKinds; ++k) {
    out.per_server[k] = derived.per_server[k];
    if (const auto& set = settings.per_server[k]) {
      if (*set > derived.per_server[k])
        notes.push_back("vorn-server: limits." + std::string(kKeys[k]) + " = " + std::to_string(*set) +
                        " is more than " + std::to_string(budget) + " descriptors allow; using " +
                        std::to_string(derived.per_server[k]));
      else out.per_server[k] = *set;
    }
    const std::uint64_t share = std::max<std::uint64_t>(1, out.per_server[k] / std::clamp<std::size_t>(users, 1, 4));
    out.per_user[k] = settings.per_user[k].value_or(std::min(kPerUserDefaults[k], share));
  }
  const std::uint64_t connections = std::max<std::uint64_t>(1, usable / 4);
  out.handshakes = std::min(kDefaultHandshakes, std::max<std::uint64_t>(1, connections / 2));
  // Taken as configured: pending handshakes close by themselves, so a value
  // above the derived one risks slowness under a flood, not a stuck server.
  if (settings.handshakes) out.handshakes = *settings.handshakes;
  return out;
}

ResourceLimits::ResourceLimits(const Limits& limits, std::size_t users) : limits_(limits), per_user_(users) {
  for (auto& counts : per_user_)
    for (auto& c : counts) c.store(0, std::memory_order_relaxed);
  for (auto& c : total_) c.store(0, std::memory_order_relaxed);
}

ResourceLimits::HandshakeSlot::~HandshakeSlot() { release(); }

void ResourceLimits::HandshakeSlot::release() {
  if (owner_ != nullptr) owner_->handshakes_.fetch_sub(1, std::memory_order_acq_rel);
  owner_ = nullptr;
}

std::optional<ResourceLimits::HandshakeSlot> ResourceLimits::take_handshake() {
  if (!add_below(handshakes_, limits_.handshakes)) return std::nullopt;
  return HandshakeSlot(this);
}

ResourceLimits::Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->give_back(kind_, user_);
}

base::Result<ResourceLimits::Ticket, ResourceLimits::Refusal> ResourceLimits::take(Held kind, std::size_t user) {
  const std::size_t k = at(kind);
  if (!add_below(per_user_[user][k], limits_.per_user[k])) return base::fail(Refusal{false, limits_.per_user[k]});
  if (!add_below(total_[k], limits_.per_server[k])) {
    per_user_[user][k].fetch_sub(1, std::memory_order_acq_rel);
    return base::fail(Refusal{true, limits_.per_server[k]});
  }
  if (kind == Held::Stream) {
    const std::uint64_t now = total_[k].load(std::memory_order_relaxed);
    std::uint64_t peak = peak_streams_.load(std::memory_order_relaxed);
    while (now > peak && !peak_streams_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  return Ticket(this, user, kind);
}

bool ResourceLimits::burst_ended(std::uint64_t drop) {
  const std::uint64_t now = total_[at(Held::Stream)].load(std::memory_order_relaxed);
  if (peak_streams_.load(std::memory_order_relaxed) < now + drop) return false;
  peak_streams_.store(now, std::memory_order_relaxed);
  return true;
}

std::uint64_t ResourceLimits::held(Held kind, std::size_t user) const {
  return per_user_[user][at(kind)].load(std::memory_order_relaxed);
}

void ResourceLimits::give_back(Held kind, std::size_t user) {
  per_user_[user][at(kind)].fetch_sub(1, std::memory_order_acq_rel);
  total_[at(kind)].fetch_sub(1, std::memory_order_acq_rel);
}

std::string ResourceLimits::Refusal::message(Held kind) const {
  return std::string(server_wide ? "the server" : "this user") + " holds its limit of " + std::to_string(limit) + " " +
         std::string(held_name(kind));
}

}  // namespace vorn::server

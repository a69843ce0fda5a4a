// What one user (UUID) and the whole server may hold at once: streams,
// target sockets (a Connect's socket, from its name lookup on) and UDP
// associations. Each open one holds a ticket; at a limit no ticket is given
// and the stream is reset, so a user at the limit cannot take the
// descriptors everybody else's connections and handshakes need.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::server {

enum class Held : std::uint8_t { Stream, TargetSocket, Association };
inline constexpr std::size_t kHeldKinds = 3;

// The `[limits]` table; unset values are derived at start-up.
struct LimitSettings {
  std::array<std::optional<std::uint64_t>, kHeldKinds> per_user;
  std::array<std::optional<std::uint64_t>, kHeldKinds> per_server;
  std::optional<std::uint64_t> handshakes;
};

// The limits in force.
struct Limits {
  std::array<std::uint64_t, kHeldKinds> per_user{};
  std::array<std::uint64_t, kHeldKinds> per_server{};
  // Connections not yet authenticated nor handed to the masquerade origin.
  std::uint64_t handshakes = 0;
};

// Descriptors kept back beyond those in use at start-up, for the resolver's
// sockets, files and what the libraries open.
inline constexpr std::uint64_t kReservedDescriptors = 64;
// Assumed where the system sets no per-process descriptor limit (Windows).
inline constexpr std::uint64_t kDescriptorsWithoutLimit = 65536;
// Per-user defaults before the server's share caps them: a heavy client
// (several pooled connections, a browser and a game at once) stays far
// below them; see deploy/vorn-server.toml for the measurement. A client
// keeps up to 1,024 UDP associations beside its TCP streams, so a user may
// hold as many, and streams for both.
inline constexpr std::uint64_t kDefaultStreamsPerUser = 2048;
inline constexpr std::uint64_t kDefaultTargetSocketsPerUser = 1024;
inline constexpr std::uint64_t kDefaultAssociationsPerUser = 1024;
// Pending handshakes, server-wide, at most half the connections' quarter:
// each holds a descriptor and its record reader's buffer (66 KB) for as
// long as the handshake timeout, so a slow-loris flood is held to about
// 70 MB and never takes the descriptors authenticated connections need. A
// tunnel client's handshake is pending for a round trip or two.
inline constexpr std::uint64_t kDefaultHandshakes = 1024;

// The limits for `descriptors` (nullopt: no per-process limit), of which
// `in_use` are held already (the workers' event queues and the listeners),
// and `users`. Server-wide: 5/8 of the descriptors left after those and the
// reserve for target
// sockets, 1/8 for associations, the last quarter for tunnel connections
// and handshakes; streams, as many as those two together. Per user: the
// defaults above, at most the server's limit shared by up to four users.
// Configured server-wide values above the derived ones are lowered to them
// (a line in `notes` says so).
Limits derive_limits(const LimitSettings& settings, std::optional<std::uint64_t> descriptors, std::uint64_t in_use,
                     std::size_t users, std::vector<std::string>& notes);

std::string_view held_name(Held kind);  // "streams", "target sockets", "associations"

class ResourceLimits {
 public:
  ResourceLimits(const Limits& limits, std::size_t users);
  ResourceLimits(const ResourceLimits&) = delete;
  ResourceLimits& operator=(const ResourceLimits&) = delete;

  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : owner_(other.owner_), user_(other.user_), kind_(other.kind_) {
      other.owner_ = nullptr;
    }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class ResourceLimits;
    Ticket(ResourceLimits* owner, std::size_t user, Held kind) : owner_(owner), user_(user), kind_(kind) {}
    ResourceLimits* owner_;
    std::size_t user_;
    Held kind_;
  };

  // Why no ticket was given.
  struct Refusal {
    bool server_wide = false;  // the server's limit, not the user's
    std::uint64_t limit = 0;
    std::string message(Held kind) const;
  };

  // A ticket for one more of `kind` held by `user`; safe from any thread.
  base::Result<Ticket, Refusal> take(Held kind, std::size_t user);

  // One pending handshake; given back when destroyed.
  class HandshakeSlot {
   public:
    HandshakeSlot(HandshakeSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    HandshakeSlot& operator=(HandshakeSlot&&) = delete;
    ~HandshakeSlot();
    void release();

   private:
    friend class ResourceLimits;
    explicit HandshakeSlot(ResourceLimits* owner) : owner_(owner) {}
    ResourceLimits* owner_;
  };
  // None at the limit.
  std::optional<HandshakeSlot> take_handshake();
  std::uint64_t held(Held kind, std::size_t user) const;
  // True, once, when the streams held server-wide have fallen by at least
  // `drop` from their peak since the last true: a burst has ended.
  bool burst_ended(std::uint64_t drop);
  const Limits& limits() const { return limits_; }

 private:
  void give_back(Held kind, std::size_t user);

  Limits limits_;
  std::vector<std::array<std::atomic<std::uint64_t>, kHeldKinds>> per_user_;
  std::array<std::atomic<std::uint64_t>, kHeldKinds> total_{};
  std::atomic<std::uint64_t> peak_streams_{0};
  std::atomic<std::uint64_t> handshakes_{0};
};

}  // namespace vorn::server

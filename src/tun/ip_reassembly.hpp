// Reassembly of fragmented IPv4 UDP datagrams, as a table handed fragments
// and the time (no I/O): what a sending system cut up because it was larger
// than the adapter's MTU comes out whole, to be parsed as usual. Memory is
// bounded per datagram and in total, each datagram has a time limit from its
// first fragment, and the classic attacks are refused: any overlap with
// different bytes drops the whole datagram, and a first fragment too small
// for the UDP header is never taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "tun/ip_packet.hpp"

namespace vorn::tun {

struct ReassemblyLimits {
  // All datagrams under reassembly together, counted by their buffers.
  std::size_t max_held_bytes = 4 * 1024 * 1024;
  std::size_t max_datagrams = 256;
  // Separate pieces (holes + 1) one datagram may have: bounds the
  // bookkeeping a stream of tiny interleaved fragments can grow.
  std::size_t max_pieces = 256;
  // From the first fragment seen, as RFC 791's timer (15 s or more).
  std::chrono::seconds timeout{30};
};

// True when the header says the datagram is a piece of a larger one
// (more-fragments set or a non-zero offset). Reads only what is present.
bool is_ipv4_fragment(base::ByteSpan datagram);

class Ipv4Reassembly {
 public:
  using time_point = base::Clock::time_point;

  explicit Ipv4Reassembly(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one fragment. Returns the whole datagram, unfragmented with a
  // fresh header checksum, when this fragment completed it; nothing while
  // pieces are missing or when the fragment (or its datagram) is refused.
  std::optional<base::Bytes> add(base::ByteSpan fragment, time_point now);
  // Forgets every datagram whose time limit has passed.
  void expire(time_point now);

  std::size_t held_bytes() const { return held_bytes_; }
  std::size_t datagrams() const { return partials_.size(); }

 private:
  struct Key {
    Ipv4Address source = 0;
    Ipv4Address destination = 0;
    std::uint16_t identification = 0;
    std::uint8_t protocol = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Partial {
    time_point deadline;
    base::Bytes header;                // the first fragment's IPv4 header, once it came
    base::Bytes payload;               // up to the highest end seen
    std::vector<Piece> pieces;         // sorted, disjoint, adjacent ones merged
    std::optional<std::size_t> total;  // payload length, from the last fragment
    std::size_t charged = 0;
  };
  enum class Fit { Taken, Duplicate, Refused };

  static Fit place(Partial& partial, std::size_t begin, base::ByteSpan bytes, std::size_t max_pieces);
  static bool complete(const Partial& partial);
  static base::Bytes assemble(const Partial& partial);
  void recharge(Partial& partial);
  void drop(std::unordered_map<Key, Partial, KeyHash>::iterator it);

  ReassemblyLimits limits_;
  std::unordered_map<Key, Partial, KeyHash> partials_;
  std::size_t held_bytes_ = 0;
};

}  // namespace vorn::tun

#include "tun/ip_reassembly.hpp"

#include <algorithm>
#include <cstring>

#include "tun/net_order.hpp"

namespace vorn::tun {
namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1FFF;
// What an entry costs beside its buffers.
constexpr std::size_t kEntryOverhead = 128;

using net_order::load16;
using net_order::load32;
using net_order::store16;

// One fragment's header fields, validated as the unfragmented parse does.
struct Fragment {
  std::size_t header_length = 0;
  std::uint8_t protocol = 0;
  std::uint16_t identification = 0;
  Ipv4Address source = 0;
  Ipv4Address destination = 0;
  bool more = false;
  std::size_t offset = 0;  // bytes
  base::ByteSpan header;
  base::ByteSpan payload;
};

std::optional<Fragment> parse_fragment(base::ByteSpan d) {
  if (d.size() < kIpv4HeaderSize || (d[0] >> 4) != 4) return std::nullopt;
  const std::size_t header_length = std::size_t{d[0] & 0x0Fu} * 4;
  if (header_length < kIpv4HeaderSize || header_length > d.size()) return std::nullopt;
  const std::size_t total_length = load16(&d[2]);
  if (total_length < header_length || total_length > d.size()) return std::nullopt;
  const std::uint16_t flags_fragment = load16(&d[6]);
  Fragment f;
  f.header_length = header_length;
  f.protocol = d[9];
  f.identification = load16(&d[4]);
  f.source = load32(&d[12]);
  f.destination = load32(&d[16]);
  f.more = (flags_fragment & kMoreFragments) != 0;
  f.offset = static_cast<std::size_t>(flags_fragment & kOffsetMask) * 8;
  f.header = d.first(header_length);
  f.payload = d.subspan(header_length, total_length - header_length);
  return f;
}

}  // namespace

bool is_ipv4_fragment(base::ByteSpan d) {
  if (d.size() < kIpv4HeaderSize || (d[0] >> 4) != 4) return false;
  return (load16(&d[6]) & (kMoreFragments | kOffsetMask)) != 0;
}

std::size_t Ipv4Reassembly::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = (std::uint64_t{k.source} << 32) ^ k.destination;
  h ^= (std::uint64_t{k.identification} << 8 | k.protocol) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
}

std::optional<base::Bytes> Ipv4Reassembly::add(base::ByteSpan bytes, time_point now) {
  const std::optional<Fragment> f = parse_fragment(bytes);
  if (!f || f->protocol != kProtocolUdp) return std::nullopt;
  const Key key{f->source, f->destination, f->identification, f->protocol};
  auto it = partials_.find(key);
  if (it != partials_.end() && it->second.deadline <= now) {
    drop(it);
    it = partials_.end();
  }
  const std::size_t begin = f->offset;
  const std::size_t end = begin + f->payload.size();
  // Every piece but the last is a non-empty multiple of 8 bytes; the first
  // holds at least the UDP header, so ports are never split (RFC 1858); and
  // nothing reaches past the largest datagram (the "ping of death").
  const bool malformed = (f->more && (f->payload.empty() || f->payload.size() % 8 != 0)) ||
                         (begin == 0 && f->payload.size() < kUdpHeaderSize) || f->header_length + end > kMaxDatagram;
  if (malformed) {
    if (it != partials_.end()) drop(it);
    return std::nullopt;
  }
  if (it == partials_.end()) {
    if (partials_.size() >= limits_.max_datagrams) expire(now);
    if (partials_.size() >= limits_.max_datagrams) return std::nullopt;
    it = partials_.emplace(key, Partial{}).first;
    it->second.deadline = now + limits_.timeout;
  }
  Partial& partial = it->second;
  if (!f->more) {
    // A second, different end or a piece already past this end: the
    // datagram cannot be told apart from a forgery.
    const bool conflicting =
        (partial.total && *partial.total != end) || (!partial.pieces.empty() && partial.pieces.back().end > end);
    if (conflicting) {
      drop(it);
      return std::nullopt;
    }
    partial.total = end;
  } else if (partial.total && end > *partial.total) {
    drop(it);
    return std::nullopt;
  }
  const Fit fit = place(partial, begin, f->payload, limits_.max_pieces);
  if (fit == Fit::Refused) {
    drop(it);
    return std::nullopt;
  }
  if (fit == Fit::Duplicate) return std::nullopt;
  if (begin == 0) partial.header.assign(f->header.begin(), f->header.end());
  if (partial.header.size() + partial.payload.size() > kMaxDatagram) {
    drop(it);
    return std::nullopt;
  }
  recharge(partial);
  if (held_bytes_ > limits_.max_held_bytes) {
    drop(it);
    return std::nullopt;
  }
  if (!complete(partial)) return std::nullopt;
  base::Bytes whole = assemble(partial);
  drop(it);
  return whole;
}

// Copies the bytes into place. Bytes already held are a duplicate when they
// are the same and void the datagram when they differ or reach partly past
// what is held (RFC 5722's lesson, kept for IPv4 too).
Ipv4Reassembly::Fit Ipv4Reassembly::place(Partial& partial, std::size_t begin, base::ByteSpan bytes,
                                          std::size_t max_pieces) {
  const std::size_t end = begin + bytes.size();
  std::vector<Piece>& pieces = partial.pieces;
  // The first piece that ends after `begin`.
  auto at = std::find_if(pieces.begin(), pieces.end(), [begin](const Piece& p) { return p.end > begin; });
  if (at != pieces.end() && at->begin < end) {
    const bool inside = at->begin <= begin && end <= at->end;
    if (!inside) return Fit::Refused;
    const bool same = std::memcmp(partial.payload.data() + begin, bytes.data(), bytes.size()) == 0;
    return same ? Fit::Duplicate : Fit::Refused;
  }
  if (partial.payload.size() < end) {
    // Doubling as a vector would, never past the largest datagram.
    if (partial.payload.capacity() < end)
      partial.payload.reserve(std::max(end, std::min(2 * partial.payload.capacity(), kMaxDatagram)));
    partial.payload.resize(end);
  }
  std::memcpy(partial.payload.data() + begin, bytes.data(), bytes.size());
  const bool joins_before = at != pieces.begin() && std::prev(at)->end == begin;
  const bool joins_after = at != pieces.end() && at->begin == end;
  if (joins_before && joins_after) {
    std::prev(at)->end = at->end;
    pieces.erase(at);
  } else if (joins_before) {
    std::prev(at)->end = end;
  } else if (joins_after) {
    at->begin = begin;
  } else {
    if (pieces.size() >= max_pieces) return Fit::Refused;
    pieces.insert(at, Piece{begin, end});
  }
  return Fit::Taken;
}

bool Ipv4Reassembly::complete(const Partial& partial) {
  return partial.total && !partial.header.empty() && partial.pieces.size() == 1 && partial.pieces[0].begin == 0 &&
         partial.pieces[0].end == *partial.total;
}

base::Bytes Ipv4Reassembly::assemble(const Partial& partial) {
  const std::size_t header_length = partial.header.size();
  const std::size_t total = header_length + *partial.total;
  base::Bytes whole;
  whole.reserve(total);
  whole.insert(whole.end(), partial.header.begin(), partial.header.end());
  whole.insert(whole.end(), partial.payload.begin(), partial.payload.begin() + *partial.total);
  store16(&whole[2], static_cast<std::uint16_t>(total));
  // Fragmentation fields cleared, the don't-fragment flag kept.
  store16(&whole[6], static_cast<std::uint16_t>(load16(&whole[6]) & 0x4000));
  store16(&whole[10], 0);
  store16(&whole[10], internet_checksum(base::ByteSpan(whole.data(), header_length)));
  return whole;
}

void Ipv4Reassembly::recharge(Partial& partial) {
  held_bytes_ -= partial.charged;
  partial.charged = kEntryOverhead + partial.header.capacity() + partial.payload.capacity() +
                    partial.pieces.capacity() * sizeof(Piece);
  held_bytes_ += partial.charged;
}

void Ipv4Reassembly::drop(std::unordered_map<Key, Partial, KeyHash>::iterator it) {
  held_bytes_ -= it->second.charged;
  partials_.erase(it);
}

void Ipv4Reassembly::expire(time_point now) {
  for (auto it = partials_.begin(); it != partials_.end();) {
    auto next = std::next(it);
    if (it->second.deadline <= now) drop(it);
    it = next;
  }
}

}  // namespace vorn::tun

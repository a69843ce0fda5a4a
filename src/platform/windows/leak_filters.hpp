// The leak guard's filters, built as the filtering platform's own structures
// (FWPM_FILTER0 and its conditions) and nothing else: no system call, so a
// test reads back every field the engine is given. The set owns whatever its
// structures point at.
#pragma once

#include <deque>
#include <vector>

// Before the system's headers, which make `interface` a keyword.
#include "platform/leak_guard.hpp"
#include "platform/windows/wfp_keys.hpp"

namespace vorn::platform::windows_leak_guard {

// Our sublayer. A fixed key: a second client's session cannot add its own
// beside ours. The highest weight: ours is consulted before any other, and a
// block in it stands whatever another sublayer permits.
inline constexpr GUID kSublayerKey = {0x9165a4e1, 0xfb00, 0x4757, {0x83, 0x57, 0xbb, 0xa1, 0xd1, 0x52, 0x08, 0x32}};
inline constexpr UINT16 kSublayerWeight = 0xFFFF;

// Weights inside our sublayer, where the matching filter of the highest
// weight decides. What the client sends itself and loopback come first; the
// resolver's port 53 beats the block of port 53, which beats every permit of
// the kill switch (so neither the adapter nor the local network carries a
// lookup to anyone else); the kill switch's block comes last.
inline constexpr UINT8 kWeightOwnProcess = 15;
inline constexpr UINT8 kWeightLoopback = 14;
inline constexpr UINT8 kWeightResolver = 13;
inline constexpr UINT8 kWeightDnsBlock = 12;
inline constexpr UINT8 kWeightKillSwitchPermit = 8;
inline constexpr UINT8 kWeightKillSwitchBlock = 0;

inline constexpr UINT16 kDnsPort = 53;

// The networks `allow_lan` keeps reachable under the kill switch: RFC 1918,
// link-local, multicast and the limited broadcast; IPv6 link-local, unique
// local and multicast.
struct Ipv4Network {
  UINT32 address;  // host order, as the engine takes it
  unsigned prefix_length;
};
struct Ipv6Network {
  UINT8 address[16];
  unsigned prefix_length;
};
inline constexpr Ipv4Network kLocalIpv4Networks[] = {
    {0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}, {0xA9FE0000, 16}, {0xE0000000, 4}, {0xFFFFFFFF, 32},
};
inline constexpr Ipv6Network kLocalIpv6Networks[] = {
    {{0xfe, 0x80}, 10},
    {{0xfc}, 7},
    {{0xff}, 8},
};

class FilterSet {
 public:
  FilterSet();
  FilterSet(const FilterSet&) = delete;
  FilterSet& operator=(const FilterSet&) = delete;
  // A move keeps every pointer inside the structures valid: what they point
  // at lives in containers whose elements never move.
  FilterSet(FilterSet&&) = default;
  FilterSet& operator=(FilterSet&&) = default;

  const FWPM_SUBLAYER0& sublayer() const { return sublayer_; }
  // In the order they are added.
  const std::vector<FWPM_FILTER0>& filters() const { return filters_; }

 private:
  friend class FilterSetBuilder;

  FWPM_SUBLAYER0 sublayer_;
  std::vector<FWPM_FILTER0> filters_;
  std::deque<std::vector<FWPM_FILTER_CONDITION0>> conditions_;
  std::deque<std::vector<UINT8>> bytes_;
  std::deque<FWP_BYTE_BLOB> blobs_;
  std::deque<UINT64> numbers_;
  std::deque<FWP_V4_ADDR_AND_MASK> ipv4_networks_;
  std::deque<FWP_V6_ADDR_AND_MASK> ipv6_networks_;
};

// Whether `request` asks for any filter: the adapter's resolver (DNS servers
// named) or the kill switch.
bool wants_filters(const LeakGuardRequest& request);

// The filters for `request`: `app_id` is the running executable's
// application ID, `adapter_luid` the adapter's interface (used by the kill
// switch only). Empty when wants_filters() is false.
FilterSet build_leak_filters(const LeakGuardRequest& request, const std::vector<UINT8>& app_id, UINT64 adapter_luid);

// The session the filters are added in: dynamic, so they go with it.
FWPM_SESSION0 leak_guard_session();

}  // namespace vorn::platform::windows_leak_guard

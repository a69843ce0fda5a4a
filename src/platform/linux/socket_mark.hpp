// The mark the client's own direct sockets carry while the kill switch is
// on: its nftables table lets what carries the mark leave by the physical
// link, where everything else not for the adapter is dropped.
#pragma once

#include <cstdint>

namespace vorn::platform {

// "vorn" in ASCII. No ip rule matches it, so it changes no route; SO_MARK
// needs CAP_NET_ADMIN, which TUN mode has.
inline constexpr std::uint32_t kDirectSocketMark = 0x766f726e;

// From now on leave_by_physical_link marks every socket it is given (not
// only those it ties to the link); off: none is marked.
void mark_direct_sockets(bool on);
bool direct_sockets_marked();

}  // namespace vorn::platform

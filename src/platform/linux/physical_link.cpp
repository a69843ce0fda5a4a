// Linux: a socket is tied to the physical interface with SO_BINDTODEVICE.
// The kernel then takes only routes through that interface, so the
// adapter's half-default routes are passed over for this socket alone and
// no route of the machine changes. Whether a destination needs it is the
// kernel's own answer for it (RTM_GETROUTE): only what would enter the
// adapter is tied.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "platform/linux/netlink.hpp"
#include "platform/linux/socket_mark.hpp"
#include "platform/physical_link.hpp"
#include "platform/thread_scratch.hpp"

namespace vorn::platform {
namespace {

// The interface the kernel would send `destination` through, 0 if none.
unsigned route_interface(netlink::Socket& socket, asio::ip::address_v4 destination) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = 32;
  netlink::Request request(RTM_GETROUTE, 0, header);
  const auto bytes = destination.to_bytes();
  request.attribute(RTA_DST, bytes.data(), bytes.size());
  unsigned route_index = 0;
  (void)socket.query(request, [&route_index](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWROUTE) return;
    netlink::Attributes attributes(message, sizeof(rtmsg));
    route_index = attributes.u32(RTA_OIF).value_or(0);
  });
  return route_index;
}

// One netlink socket per thread, opened on first use: a resolver opens a
// socket per query and must not pay for a netlink socket each time.
std::atomic<bool> g_mark_sockets{false};

struct ThreadNetlink {
  std::optional<netlink::Socket> socket;
};

netlink::Socket* thread_netlink() {
  auto& mine = thread_scratch<ThreadNetlink>().socket;
  if (!mine) {
    auto opened = netlink::Socket::open();
    if (!opened) return nullptr;
    mine.emplace(std::move(opened).value());
  }
  return &*mine;
}

}  // namespace

void mark_direct_sockets(bool on) { g_mark_sockets.store(on, std::memory_order_relaxed); }
bool direct_sockets_marked() { return g_mark_sockets.load(std::memory_order_relaxed); }

std::optional<PhysicalLink> find_physical_link(asio::ip::address_v4 gateway, const std::string& adapter_name) {
  auto socket = netlink::Socket::open();
  if (!socket) return std::nullopt;
  const unsigned route_index = route_interface(*socket, gateway);
  if (route_index == 0) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(route_index, name) == nullptr) return std::nullopt;
  return PhysicalLink{route_index, name, ::if_nametoindex(adapter_name.c_str())};
}

std::error_code leave_by_physical_link(std::uintptr_t native_socket, const asio::ip::address& destination) {
  if (!destination.is_v4() || destination.is_loopback()) return {};
  const auto link = physical_link();
  if (!link) return {};
  const int fd = static_cast<int>(native_socket);
  // Marked whether or not it is tied: a host route may take it out by the
  // physical link all the same.
  if (direct_sockets_marked()) {
    const std::uint32_t mark = kDirectSocketMark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return std::error_code(errno, std::system_category());
  }
  if (link->adapter != 0) {
    netlink::Socket* socket = thread_netlink();
    if (socket == nullptr) return std::error_code(EIO, std::system_category());
    const unsigned route_index = route_interface(*socket, destination.to_v4());
    if (route_index != 0 && route_index != link->adapter) return {};
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link->name.c_str(), static_cast<socklen_t>(link->name.size())) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace vorn::platform

// The Linux adapter: a /dev/net/tun descriptor in IFF_TUN | IFF_NO_PI mode,
// read and written one packet per system call by two coroutines on a strand
// of the caller's executor. Where the kernel allows, each packet carries a
// virtio-net header (IFF_VNET_HDR) and the device offloads checksums and TCP
// segmentation (TUNSETOFFLOAD): the kernel hands over TCP segments of up to
// 64 KiB with partial checksums, completed here, and takes segments as long
// that it cuts at the size the stack names. Addresses, routes, MTU and the
// link state are left to the caller.
#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "base/env_switch.hpp"
#include "base/use_tuple.hpp"

namespace vorn::platform {
namespace {

using base::use_tuple;

constexpr const char* kControlPath = "/dev/net/tun";

// struct virtio_net_hdr of <linux/virtio_net.h> (which C++ cannot include),
// in the machine's byte order as the tun driver uses it by default.
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kVnetNeedsChecksum = 1;
constexpr std::uint8_t kVnetGsoTcpv4 = 1;
constexpr std::size_t kVnetHeaderBytes = sizeof(VnetHeader);
// One read() returns one whole packet, cut to the buffer: the buffer holds
// the largest IPv4 datagram and its header.
constexpr std::size_t kReadBufferBytes = kVnetHeaderBytes + 65536;
// The TCP payload of an offloaded segment: the largest IPv4 datagram less
// the largest IP header and a TCP header with every option.
constexpr std::uint32_t kOffloadPayload = 65535 - 60 - 60;
// What the kernel may leave to the device on its way out: checksums, and
// TCPv4 segmentation, so a program's upload reaches the stack as segments of
// up to 64 KiB (the flows' windows bound them as any other). Segments
// written here are cut by the kernel either way.
constexpr unsigned kOffloadFlags = TUN_F_CSUM | TUN_F_TSO4;
// Packets taken per wake-up before yielding to the rest of the strand.
constexpr int kReadBurst = 64;
constexpr std::size_t kWriteBurst = 256;

std::string os_error(int error) { return std::system_category().message(error); }

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Bound {
  FileDescriptor fd;
  std::string name;      // as the kernel spells it
  bool vnet = false;     // each packet carries a virtio-net header
  bool offload = false;  // checksum and TCPv4 segmentation offload in force
};

// A new descriptor bound to the interface `name`. With `exclusive` the
// kernel refuses an interface that exists (EBUSY), so success means created;
// without it, an existing one is attached and a missing one created.
base::Result<Bound, std::string> bind_interface(std::string_view name, bool exclusive, bool vnet) {
  FileDescriptor fd(::open(kControlPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return base::fail("tun: open " + std::string(kControlPath) + ": " + os_error(errno));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags =
      static_cast<short>(IFF_TUN | IFF_NO_PI | (exclusive ? IFF_TUN_EXCL : 0) | (vnet ? IFF_VNET_HDR : 0));
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    const int error = errno;
    // A kernel without the header refuses the flag; the plain device serves.
    if (vnet && error == EINVAL) return bind_interface(name, exclusive, false);
    // The kernel refuses an existing interface of another kind (a tap, a
    // veth, a multi-queue tun) with nothing more than EINVAL.
    const char* why =
        !exclusive && error == EINVAL ? " (the interface exists and is not a tun interface of this kind)" : "";
    return base::fail("tun: " + std::string(exclusive ? "create " : "attach ") + std::string(name) + ": " +
                      os_error(error) + why);
  }
  Bound bound{std::move(fd), std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ)), vnet, false};
  if (vnet) {
    int header_bytes = static_cast<int>(kVnetHeaderBytes);
    (void)::ioctl(bound.fd.get(), TUNSETVNETHDRSZ, &header_bytes);
    // Refused, the header stays but carries nothing: the kernel checksums
    // and segments as for the plain device.
    bound.offload = ::ioctl(bound.fd.get(), TUNSETOFFLOAD, kOffloadFlags) == 0;
  }
  return bound;
}

bool interface_exists(std::string_view name) { return ::if_nametoindex(std::string(name).c_str()) != 0; }

// The kernel queues at most txqueuelen packets (500 by default) for the
// reader and drops the rest; a TCP sender in front of the adapter may have a
// whole window in flight. The queue gets the depth of the inbound queue, as
// the driver ring of the Windows adapter has. Best effort: without it the
// device still works, with more loss in bursts.
void deepen_kernel_queue(const std::string& name) {
  FileDescriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  request.ifr_qlen = static_cast<int>(kTunQueueCapacity);
  (void)::ioctl(control.get(), SIOCSIFTXQLEN, &request);
}

// A persistent interface outlives its descriptors; dropping the flag from
// the last one deletes it on close. One in use elsewhere cannot be attached
// and stays.
void delete_persistent(std::string_view name) {
  auto bound = bind_interface(name, false, false);
  if (bound) (void)::ioctl(bound->fd.get(), TUNSETPERSIST, 0);
}

struct Obtained {
  Bound bound;
  TunOpenOutcome outcome;
};

base::Result<Obtained, std::string> obtain(std::string_view name, bool recreate, bool vnet) {
  const bool existed = interface_exists(name);
  if (existed && !recreate) {
    auto attached = bind_interface(name, false, vnet);
    if (!attached) return base::fail(std::move(attached).error());
    return Obtained{std::move(*attached), TunOpenOutcome::ReusedLeftover};
  }
  if (existed) delete_persistent(name);
  auto created = bind_interface(name, true, vnet);
  if (created) return Obtained{std::move(*created), recreate ? TunOpenOutcome::CreatedFresh : TunOpenOutcome::Created};
  // Someone else may have made it meanwhile, or it could not be deleted.
  if (!interface_exists(name)) return base::fail(std::move(created).error());
  auto attached = bind_interface(name, false, vnet);
  if (!attached) return base::fail(std::move(attached).error());
  return Obtained{std::move(*attached), TunOpenOutcome::ReusedAfterCreateFailed};
}

// The bytes of inbound packets still held by whoever took them: each packet
// counts itself in on its way into the queue and out when its last holder
// lets go, so the queue's bytes stay bounded whatever the packets' sizes.
struct InboundBytes {
  std::atomic<std::size_t> held{0};
};

class CountedBytes : public base::Bytes {
 public:
  CountedBytes(base::Bytes bytes, std::shared_ptr<InboundBytes> count)
      : base::Bytes(std::move(bytes)), count_(std::move(count)) {
    count_->held.fetch_add(size(), std::memory_order_relaxed);
  }
  CountedBytes(const CountedBytes&) = delete;
  CountedBytes& operator=(const CountedBytes&) = delete;
  ~CountedBytes() { count_->held.fetch_sub(size(), std::memory_order_relaxed); }

 private:
  std::shared_ptr<InboundBytes> count_;
};

// What the coroutines share with the handle; whichever lets go last frees it.
struct TunState {
  explicit TunState(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)),
        descriptor(strand),
        inbound(executor, kTunQueueCapacity),
        outbound(executor, kTunQueueCapacity) {}

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;  // touched on the strand only
  TunPacketChannel inbound;
  TunPacketChannel outbound;
  const std::shared_ptr<InboundBytes> inbound_bytes = std::make_shared<InboundBytes>();
  std::atomic<bool> closed = false;
  bool vnet = false;
  bool offload = false;
};

void close_state(const std::shared_ptr<TunState>& state) {
  if (state->closed.exchange(true)) return;
  state->inbound.close();
  state->outbound.close();
  // Closing cancels the coroutines' waits; they then end on their own.
  asio::dispatch(state->strand, [state] {
    asio::error_code ignored;
    state->descriptor.close(ignored);
  });
}

// The one's-complement sum of `bytes` in the machine's byte order: stored
// in that order, its folded complement is the Internet checksum.
std::uint64_t sum_native(const std::uint8_t* bytes, std::size_t n, std::uint64_t sum = 0) {
  for (; n >= 4; bytes += 4, n -= 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    sum += word;
  }
  if (n >= 2) {
    std::uint16_t word;
    std::memcpy(&word, bytes, 2);
    sum += word;
    bytes += 2;
    n -= 2;
  }
  if (n == 1) {
    std::uint16_t word = 0;
    std::memcpy(&word, bytes, 1);
    sum += word;
  }
  return sum;
}

std::uint16_t fold_native(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// One packet read with its virtio-net header: a partial checksum (the
// pseudo-header's sum, left for the hardware) is completed, so the packet
// reads as any other. False for a header that does not fit the packet.
bool complete_offloaded(std::uint8_t* packet, std::size_t size, const VnetHeader& header) {
  if ((header.flags & kVnetNeedsChecksum) == 0) return true;
  const std::size_t start = header.csum_start;
  const std::size_t field = start + header.csum_offset;
  if (start >= size || field + 2 > size) return false;
  const std::uint16_t sum = static_cast<std::uint16_t>(~fold_native(sum_native(packet + start, size - start)));
  std::memcpy(packet + field, &sum, 2);
  return true;
}

// Reads until the kernel has nothing more (Drained), a burst has been taken
// (More), or the descriptor has gone (Gone): the interface was deleted
// (EBADFD) or closed. At most a burst at a time, so the writer gets its turn
// on the strand.
enum class Burst { Drained, More, Gone };
Burst read_burst(TunState& state, std::vector<std::uint8_t>& buffer) {
  const std::size_t skip = state.vnet ? kVnetHeaderBytes : 0;
  for (int i = 0; i < kReadBurst; ++i) {
    ssize_t n = ::read(state.descriptor.native_handle(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Burst::Drained : Burst::Gone;
    const auto size = static_cast<std::size_t>(n);
    if (size < skip) continue;
    // Dropped as for a full queue: the clients are not keeping up.
    if (state.inbound_bytes->held.load(std::memory_order_relaxed) + size > kTunInboundByteLimit) continue;
    base::Bytes packet(buffer.begin() + static_cast<std::ptrdiff_t>(skip), buffer.begin() + n);
    bool checksummed = false;
    if (state.vnet) {
      VnetHeader header;
      std::memcpy(&header, buffer.data(), sizeof header);
      if (!complete_offloaded(packet.data(), packet.size(), header)) continue;
      // Completed here over the bytes as they are: the stack need not sum
      // them again.
      checksummed = (header.flags & kVnetNeedsChecksum) != 0;
    }
    // Dropped when full: the reader never waits for a consumer, and the
    // kernel's own queue behind it would drop anyway.
    auto counted = std::make_shared<const CountedBytes>(std::move(packet), state.inbound_bytes);
    (void)state.inbound.try_send(asio::error_code(), TunPacket(std::move(counted), 0, checksummed));
  }
  return Burst::More;
}

asio::awaitable<void> read_packets(std::shared_ptr<TunState> state) {
  std::vector<std::uint8_t> buffer(kReadBufferBytes);
  for (;;) {
    const Burst burst = read_burst(*state, buffer);
    if (burst == Burst::Gone) break;
    // Asio's epoll is edge-triggered: packets left unread raise no new
    // event, so after a full burst yield instead of waiting for one.
    if (burst == Burst::More) {
      co_await asio::post(state->strand, asio::use_awaitable);
      continue;
    }
    auto [ec] = co_await state->descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) break;
  }
  // Without the interface nothing can be sent either.
  close_state(state);
}

// A packet as written: its virtio-net header, and for a segment the kernel
// is to cut, a copy of its IP and TCP headers holding the partial checksum
// the kernel completes per piece, before the payload.
class Framed {
 public:
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;
  Framed(const TunState& state, const TunPacket& packet) {
    const base::Bytes& bytes = *packet;
    if (!state.vnet) {
      add(bytes.data(), bytes.size());
      return;
    }
    add(&header_, sizeof header_);
    if (!state.offload || packet.segment_size() == 0 || !frame_segment(bytes, packet.segment_size())) {
      add(bytes.data(), bytes.size());
    }
  }
  const iovec* parts() const { return parts_; }
  int count() const { return count_; }

 private:
  void add(const void* data, std::size_t size) { parts_[count_++] = iovec{const_cast<void*>(data), size}; }

  // False for what needs no cutting or cannot be cut (not TCP over IPv4).
  bool frame_segment(const base::Bytes& bytes, std::uint16_t segment_size) {
    if (bytes.size() < 40 || (bytes[0] >> 4) != 4 || bytes[9] != IPPROTO_TCP) return false;
    const std::size_t ip_length = std::size_t{bytes[0] & 0x0Fu} * 4;
    if (ip_length < 20 || bytes.size() < ip_length + 20) return false;
    const std::size_t tcp_header = std::size_t{bytes[ip_length + 12]} / 16 * 4;
    const std::size_t headers = ip_length + tcp_header;
    if (tcp_header < 20 || bytes.size() < headers || bytes.size() - headers <= segment_size) return false;
    std::memcpy(headers_, bytes.data(), headers);
    // The pseudo-header's sum, not complemented: what a checksum-offloading
    // sender leaves in the field.
    const auto tcp_length = static_cast<std::uint16_t>(bytes.size() - ip_length);
    const std::uint8_t protocol_and_length[4] = {0, IPPROTO_TCP, static_cast<std::uint8_t>(tcp_length >> 8),
                                                 static_cast<std::uint8_t>(tcp_length)};
    const std::uint16_t partial = fold_native(sum_native(protocol_and_length, 4, sum_native(bytes.data() + 12, 8)));
    std::memcpy(headers_ + ip_length + 16, &partial, 2);
    header_.flags = kVnetNeedsChecksum;
    header_.gso_type = kVnetGsoTcpv4;
    header_.hdr_len = static_cast<std::uint16_t>(headers);
    header_.gso_size = segment_size;
    header_.csum_start = static_cast<std::uint16_t>(ip_length);
    header_.csum_offset = 16;
    add(headers_, headers);
    add(bytes.data() + headers, bytes.size() - headers);
    return true;
  }

  VnetHeader header_{};
  std::uint8_t headers_[120];
  iovec parts_[3];
  int count_ = 0;
};

// False once the descriptor is gone. A packet the kernel refuses is dropped.
asio::awaitable<bool> write_packet(TunState& state, const TunPacket& packet) {
  const Framed framed(state, packet);
  for (;;) {
    if (!state.descriptor.is_open()) co_return false;
    if (::writev(state.descriptor.native_handle(), framed.parts(), framed.count()) >= 0) co_return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return true;
    auto [ec] = co_await state.descriptor.async_wait(asio::posix::descriptor_base::wait_write, use_tuple);
    if (ec) co_return false;
  }
}

asio::awaitable<void> write_packets(std::shared_ptr<TunState> state) {
  std::vector<TunPacket> batch;
  batch.reserve(kWriteBurst);
  for (;;) {
    auto [ec, first] = co_await state->outbound.async_receive(use_tuple);
    if (ec) co_return;
    if (first) batch.push_back(std::move(first));
    // Whatever is already queued goes out without a wait per packet.
    auto take = [&](asio::error_code take_ec, TunPacket packet) {
      if (!take_ec && packet) batch.push_back(std::move(packet));
    };
    for (std::size_t taken = 1; taken < kWriteBurst && state->outbound.try_receive(take); ++taken) {
    }
    for (const auto& packet : batch) {
      if (!co_await write_packet(*state, packet)) co_return;
    }
    batch.clear();
  }
}

class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(std::shared_ptr<TunState> state, std::string name, unsigned index, TunOpenOutcome outcome)
      : state_(std::move(state)), name_(std::move(name)), index_(index), outcome_(outcome) {}
  ~LinuxTunDevice() override { close(); }

  const std::string& name() const override { return name_; }
  unsigned index() const override { return index_; }
  TunOpenOutcome outcome() const override { return outcome_; }
  std::uint32_t segment_offload() const override { return state_->offload ? kOffloadPayload : 0; }
  TunPacketChannel& inbound() override { return state_->inbound; }
  TunPacketChannel& outbound() override { return state_->outbound; }
  void close() override { close_state(state_); }

 private:
  std::shared_ptr<TunState> state_;
  std::string name_;
  unsigned index_;
  TunOpenOutcome outcome_;
};

}  // namespace

base::Result<std::shared_ptr<TunDevice>, std::string> open_tun_device(asio::any_io_executor executor,
                                                                      std::string_view name, bool recreate) {
  // The kernel would name an unnamed interface itself, from a pattern.
  if (name.empty()) return base::fail(std::string("tun: no interface name"));
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
    return base::fail("tun: invalid interface name \"" + std::string(name.substr(0, name.find('\0'))) + "\" (at most " +
                      std::to_string(IFNAMSIZ - 1) + " bytes)");
  }
  // VORN_TUN_OFFLOAD=0 keeps the plain device, one MTU-sized packet per
  // system call (to compare, or for a kernel that mishandles the header).
  auto obtained = obtain(name, recreate, base::env_switch("VORN_TUN_OFFLOAD", true));
  if (!obtained) return base::fail(std::move(obtained).error());
  auto& bound = obtained->bound;
  unsigned index = ::if_nametoindex(bound.name.c_str());
  if (index == 0) return base::fail("tun: index of " + bound.name + ": " + os_error(errno));
  deepen_kernel_queue(bound.name);

  auto state = std::make_shared<TunState>(executor);
  state->vnet = bound.vnet;
  state->offload = bound.offload;
  asio::error_code ec;
  state->descriptor.assign(bound.fd.get(), ec);
  if (ec) return base::fail("tun: watch " + bound.name + ": " + ec.message());
  bound.fd.release();
  asio::co_spawn(state->strand, read_packets(state), asio::detached);
  asio::co_spawn(state->strand, write_packets(state), asio::detached);
  return std::shared_ptr<TunDevice>(
      std::make_shared<LinuxTunDevice>(std::move(state), std::move(bound.name), index, obtained->outcome));
}

}  // namespace vorn::platform

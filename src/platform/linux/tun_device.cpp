// The Linux adapter: a /dev/net/tun descriptor in IFF_TUN | IFF_NO_PI mode,
// read and written one packet per system call by two coroutines on a strand
// of the caller's executor. Addresses, routes, MTU and the link state are
// left to the caller.
#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "base/use_tuple.hpp"

namespace vorn::platform {
namespace {

using base::use_tuple;

constexpr const char* kControlPath = "/dev/net/tun";
// One read() returns one whole packet, cut to the buffer: the buffer holds
// the largest IPv4 datagram.
constexpr std::size_t kReadBufferBytes = 65536;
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
  std::string name;  // as the kernel spells it
};

// A new descriptor bound to the interface `name`. With `exclusive` the
// kernel refuses an interface that exists (EBUSY), so success means created;
// without it, an existing one is attached and a missing one created.
base::Result<Bound, std::string> bind_interface(std::string_view name, bool exclusive) {
  FileDescriptor fd(::open(kControlPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return base::fail("tun: open " + std::string(kControlPath) + ": " + os_error(errno));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (exclusive ? IFF_TUN_EXCL : 0);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    const int error = errno;
    // The kernel refuses an existing interface of another kind (a tap, a
    // veth, a multi-queue tun) with nothing more than EINVAL.
    const char* why =
        !exclusive && error == EINVAL ? " (the interface exists and is not a tun interface of this kind)" : "";
    return base::fail("tun: " + std::string(exclusive ? "create " : "attach ") + std::string(name) + ": " +
                      os_error(error) + why);
  }
  return Bound{std::move(fd), std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ))};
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
  auto bound = bind_interface(name, false);
  if (bound) (void)::ioctl(bound->fd.get(), TUNSETPERSIST, 0);
}

struct Obtained {
  Bound bound;
  TunOpenOutcome outcome;
};

base::Result<Obtained, std::string> obtain(std::string_view name, bool recreate) {
  const bool existed = interface_exists(name);
  if (existed && !recreate) {
    auto attached = bind_interface(name, false);
    if (!attached) return base::fail(std::move(attached).error());
    return Obtained{std::move(*attached), TunOpenOutcome::ReusedLeftover};
  }
  if (existed) delete_persistent(name);
  auto created = bind_interface(name, true);
  if (created) return Obtained{std::move(*created), recreate ? TunOpenOutcome::CreatedFresh : TunOpenOutcome::Created};
  // Someone else may have made it meanwhile, or it could not be deleted.
  if (!interface_exists(name)) return base::fail(std::move(created).error());
  auto attached = bind_interface(name, false);
  if (!attached) return base::fail(std::move(attached).error());
  return Obtained{std::move(*attached), TunOpenOutcome::ReusedAfterCreateFailed};
}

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
  std::atomic<bool> closed = false;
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

// Reads until the kernel has nothing more (Drained), a burst has been taken
// (More), or the descriptor has gone (Gone): the interface was deleted
// (EBADFD) or closed. At most a burst at a time, so the writer gets its turn
// on the strand.
enum class Burst { Drained, More, Gone };
Burst read_burst(TunState& state, std::vector<std::uint8_t>& buffer) {
  for (int i = 0; i < kReadBurst; ++i) {
    ssize_t n = ::read(state.descriptor.native_handle(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Burst::Drained : Burst::Gone;
    // Dropped when full: the reader never waits for a consumer, and the
    // kernel's own queue behind it would drop anyway.
    (void)state.inbound.try_send(asio::error_code(),
                                 std::make_shared<const base::Bytes>(buffer.begin(), buffer.begin() + n));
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

// False once the descriptor is gone. A packet the kernel refuses is dropped.
asio::awaitable<bool> write_packet(TunState& state, const base::Bytes& packet) {
  for (;;) {
    if (!state.descriptor.is_open()) co_return false;
    if (::write(state.descriptor.native_handle(), packet.data(), packet.size()) >= 0) co_return true;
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
      if (!co_await write_packet(*state, *packet)) co_return;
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
  auto obtained = obtain(name, recreate);
  if (!obtained) return base::fail(std::move(obtained).error());
  auto& bound = obtained->bound;
  unsigned index = ::if_nametoindex(bound.name.c_str());
  if (index == 0) return base::fail("tun: index of " + bound.name + ": " + os_error(errno));
  deepen_kernel_queue(bound.name);

  auto state = std::make_shared<TunState>(executor);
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

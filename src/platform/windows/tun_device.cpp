// The Windows adapter: a Wintun layer-3 adapter whose session ring is served
// by two threads of its own. The receive thread drains the ring in batches
// and offers them to the inbound queue, never waiting on it; the transmit
// thread writes the outbound queue into the ring in batches. The driver is never called from
// the asynchronous runtime. Addresses, routes and DNS are left to the caller.
#include "platform/tun_device.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "platform/name_uuid.hpp"
#include "platform/windows/elevation.hpp"
#include "platform/windows/wintun_device.hpp"
#include "platform/windows/wintun_library.hpp"

namespace vorn::platform {
namespace {

using base::use_tuple;

constexpr const wchar_t* kTunnelType = L"VeilNet";
// Tries without waiting before sleeping on the read event: at high rates the
// next packet is usually there already, and the wait costs a system call.
constexpr int kReceiveTries = 5;
// The awaited packet and the queued ones taken with it per wake-up.
constexpr std::size_t kSendBatch = 256;
// Packets taken from the ring before they are handed to the inbound queue.
constexpr std::size_t kReceiveBatch = 256;

// An adapter handle of the driver; the last holder closes it.
struct Adapter {
  Adapter() = default;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter() {
    if (handle != nullptr) library->close_adapter(handle);
  }

  std::shared_ptr<const WintunLibrary> library;
  WintunAdapterHandle handle = nullptr;
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  GUID guid{};  // of a created adapter, or as the system reports it
};

// The ring buffers of one session and the event that can wake the receive
// thread; the last holder ends the session.
struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (handle != nullptr) adapter->library->end_session(handle);
    if (shutdown_event != nullptr) ::CloseHandle(shutdown_event);
  }

  std::shared_ptr<const Adapter> adapter;
  WintunSessionHandle handle = nullptr;
  HANDLE read_event = nullptr;  // the session's own; not ours to close
  HANDLE shutdown_event = nullptr;
};

// What the device and its two threads share; whichever lets go last ends the
// session, which closes the adapter, which unloads the library.
struct DeviceState {
  DeviceState(const asio::any_io_executor& executor, std::shared_ptr<const Session> s)
      : session(std::move(s)), inbound(executor, kTunQueueCapacity), outbound(executor, kTunQueueCapacity) {}

  std::shared_ptr<const Session> session;
  TunPacketChannel inbound;
  TunPacketChannel outbound;
  // Set when the device is dropped: the transmit thread writes what is
  // queued and ends instead of waiting for more.
  std::atomic<bool> finishing = false;
};

std::optional<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
  return wide;
}

// The adapter's identity as its driver knows it: the LUID it reports, and
// the system's index and GUID for that LUID. (The adapter's alias need not
// be its name, nor its description either.)
std::optional<std::string> identify(Adapter& adapter) {
  adapter.library->get_adapter_luid(adapter.handle, &adapter.luid);
  if (DWORD e = ::ConvertInterfaceLuidToIndex(&adapter.luid, &adapter.index); e != NO_ERROR) {
    return windows_error_text(e);
  }
  if (DWORD e = ::ConvertInterfaceLuidToGuid(&adapter.luid, &adapter.guid); e != NO_ERROR) {
    return windows_error_text(e);
  }
  return std::nullopt;
}

// The driver's cause, with the remedy when it is the missing elevation.
std::string driver_failure(std::string_view what, DWORD error) {
  std::string text(what);
  if (error != ERROR_SUCCESS) text += ": " + windows_error_text(error);
  if (error == ERROR_ACCESS_DENIED) text += "; " + std::string(kRunAsAdministrator);
  return text;
}

// The same name gives the same GUID on every start, so Windows keeps one
// network profile (and its category) for the adapter instead of making a
// new one each time.
GUID adapter_guid(std::string_view name) {
  const Uuid uuid = name_uuid(kAdapterNamespace, name);
  GUID guid{};
  guid.Data1 = std::uint32_t{uuid[0]} << 24 | std::uint32_t{uuid[1]} << 16 | std::uint32_t{uuid[2]} << 8 | uuid[3];
  guid.Data2 = static_cast<std::uint16_t>(uuid[4] << 8 | uuid[5]);
  guid.Data3 = static_cast<std::uint16_t>(uuid[6] << 8 | uuid[7]);
  std::memcpy(guid.Data4, uuid.data() + 8, 8);
  return guid;
}

using AdapterResult = base::Result<std::shared_ptr<const Adapter>, std::string>;

AdapterResult open_existing(const std::shared_ptr<const WintunLibrary>& library, const std::wstring& name) {
  auto adapter = std::make_shared<Adapter>();
  adapter->library = library;
  adapter->handle = library->open_adapter(name.c_str());
  if (adapter->handle == nullptr) return base::fail(driver_failure("WintunOpenAdapter failed", ::GetLastError()));
  if (auto error = identify(*adapter)) return base::fail(std::move(*error));
  return std::shared_ptr<const Adapter>(std::move(adapter));
}

AdapterResult create_new(const std::shared_ptr<const WintunLibrary>& library, const std::wstring& name,
                         std::string_view utf8_name) {
  auto adapter = std::make_shared<Adapter>();
  adapter->library = library;
  adapter->guid = adapter_guid(utf8_name);
  adapter->handle = library->create_adapter(name.c_str(), kTunnelType, &adapter->guid);
  if (adapter->handle == nullptr) return base::fail(driver_failure("Failed to create adapter", ::GetLastError()));
  if (auto error = identify(*adapter)) return base::fail(std::move(*error));
  return std::shared_ptr<const Adapter>(std::move(adapter));
}

struct Obtained {
  std::shared_ptr<const Adapter> adapter;
  TunOpenOutcome outcome;
};

base::Result<Obtained, std::string> obtain(const std::shared_ptr<const WintunLibrary>& library,
                                           const std::wstring& name, std::string_view utf8_name, bool recreate) {
  if (!recreate) {
    if (auto opened = open_existing(library, name)) return Obtained{std::move(*opened), TunOpenOutcome::ReusedLeftover};
  }
  auto created = create_new(library, name, utf8_name);
  if (created) return Obtained{std::move(*created), recreate ? TunOpenOutcome::CreatedFresh : TunOpenOutcome::Created};
  // Someone else may hold an adapter of that name, or made one meanwhile.
  auto opened = open_existing(library, name);
  if (opened) return Obtained{std::move(*opened), TunOpenOutcome::ReusedAfterCreateFailed};
  // Without the rights to make an adapter, that is what the user must hear,
  // not that none was there to open.
  if (created.error().find(kRunAsAdministrator) != std::string::npos) {
    return base::fail("wintun: " + std::move(created).error());
  }
  return base::fail("wintun: " + std::move(opened).error());
}

void print_open_line(const WintunLibrary& library, std::string_view name, TunOpenOutcome outcome) {
  const DWORD version = library.get_running_driver_version();
  const DWORD error = ::GetLastError();
  std::string line = "vorn-tun: wintun driver version ";
  if (version != 0) {
    line += std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
  } else {
    line += "unavailable (" + (error == 0 ? std::string("No error") : windows_error_text(error)) + ")";
  }
  line += "; adapter `" + std::string(name) + "` " + std::string(tun_open_outcome_label(outcome));
  base::out_line(line);
}

// Threads carry their names into debuggers and crash dumps. The call is
// looked up because the headers at hand do not declare it.
void name_thread(const wchar_t* name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC address = kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(address));
  }();
  if (set_description != nullptr) set_description(::GetCurrentThread(), name);
}

// Stops both directions now: queued packets are dropped, the receive thread
// wakes from its wait and ends.
void stop(DeviceState& state) {
  state.inbound.close();
  state.outbound.close();
  ::SetEvent(state.session->shutdown_event);
}

// The consumer sees the end after the packets already queued, so the end is
// an item of its own (closing would discard them). It waits for room, on a
// loop of this thread's own; closing the queue ends the wait.
void end_inbound(DeviceState& state) {
  asio::io_context io(1);
  state.inbound.async_send(asio::error::eof, TunPacket(), asio::bind_executor(io, [](asio::error_code) {}));
  io.run();
}

DWORD WINAPI receive_thread(void* parameter) {
  const std::unique_ptr<std::shared_ptr<DeviceState>> held(static_cast<std::shared_ptr<DeviceState>*>(parameter));
  DeviceState& state = **held;
  const Session& session = *state.session;
  const WintunLibrary& library = *session.adapter->library;
  name_thread(L"vorn-wintun-rx");
  const HANDLE waits[2] = {session.read_event, session.shutdown_event};
  std::vector<TunPacket> batch;
  batch.reserve(kReceiveBatch);
  for (;;) {
    // The ring is drained a batch at a time, each packet released at once so
    // the driver has its room back, and the batch handed over together.
    DWORD error = ERROR_NO_MORE_ITEMS;
    for (int attempt = 0; batch.size() < kReceiveBatch && attempt < kReceiveTries;) {
      DWORD size = 0;
      BYTE* packet = library.receive_packet(session.handle, &size);
      if (packet == nullptr) {
        error = ::GetLastError();
        if (error != ERROR_NO_MORE_ITEMS || !batch.empty()) break;
        ++attempt;
        continue;
      }
      batch.push_back(std::make_shared<const base::Bytes>(packet, packet + size));
      library.release_receive_packet(session.handle, packet);
    }
    // Never waits: a slow consumer must not stall the driver's ring, so a
    // full queue drops the newest packets.
    for (TunPacket& packet : batch) (void)state.inbound.try_send(asio::error_code(), std::move(packet));
    const bool took = !batch.empty();
    batch.clear();
    if (took) continue;
    // Any other error means the session is unusable (the adapter went).
    if (error != ERROR_NO_MORE_ITEMS) break;
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
  }
  end_inbound(state);
  return 0;
}

// No room in the ring or a driver error drops the packet; nothing is retried.
void write_packet(const Session& session, const base::Bytes& packet) {
  const WintunLibrary& library = *session.adapter->library;
  BYTE* slot = library.allocate_send_packet(session.handle, static_cast<DWORD>(packet.size()));
  if (slot == nullptr) return;
  if (!packet.empty()) std::memcpy(slot, packet.data(), packet.size());
  library.send_packet(session.handle, slot);
}

// Each batch is taken from the queue whole before it is written, so the
// queue holds exactly what the batch left.
asio::awaitable<void> transmit_packets(std::shared_ptr<DeviceState> state) {
  std::vector<TunPacket> batch;
  batch.reserve(kSendBatch);
  bool ended = false;
  auto take = [&batch, &ended](asio::error_code ec, TunPacket packet) {
    if (ec) ended = true;
    else if (packet) batch.push_back(std::move(packet));
  };
  while (!ended) {
    if (state->finishing.load()) {
      // The device has gone: what is queued goes out, then the thread ends.
      if (!state->outbound.try_receive(take)) break;
    } else {
      auto [ec, packet] = co_await state->outbound.async_receive(use_tuple);
      take(ec, std::move(packet));
    }
    while (!ended && batch.size() < kSendBatch && state->outbound.try_receive(take)) {
    }
    for (const auto& packet : batch) write_packet(*state->session, *packet);
    batch.clear();
  }
}

// The queue is received from on a loop private to this thread, so the
// thread blocks while the runtime's threads stay free.
DWORD WINAPI transmit_thread(void* parameter) {
  const std::unique_ptr<std::shared_ptr<DeviceState>> held(static_cast<std::shared_ptr<DeviceState>*>(parameter));
  name_thread(L"vorn-wintun-tx");
  asio::io_context io(1);
  asio::co_spawn(io, transmit_packets(*held), asio::detached);
  io.run();
  return 0;
}

// The thread shares the state; a thread that did not start holds nothing.
HANDLE start_thread(LPTHREAD_START_ROUTINE routine, const std::shared_ptr<DeviceState>& state) {
  auto* parameter = new std::shared_ptr<DeviceState>(state);
  HANDLE thread = ::CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread == nullptr) delete parameter;
  return thread;
}

class WindowsTunDevice final : public TunDevice {
 public:
  WindowsTunDevice(std::shared_ptr<DeviceState> state, HANDLE receiver, HANDLE transmitter, std::string name,
                   unsigned index, std::uint64_t luid, TunOpenOutcome outcome)
      : state_(std::move(state)),
        receiver_(receiver),
        transmitter_(transmitter),
        name_(std::move(name)),
        index_(index),
        luid_(luid),
        outcome_(outcome) {}
  WindowsTunDevice(const WindowsTunDevice&) = delete;
  WindowsTunDevice& operator=(const WindowsTunDevice&) = delete;

  // Without a holder nobody sends any more: the transmit thread writes what
  // is queued and ends; nobody receives either, so the receive side stops.
  // The threads let go of the session when they end; nothing waits here.
  ~WindowsTunDevice() override {
    state_->finishing.store(true);
    // Wakes a transmit thread waiting on an empty queue; a full queue keeps
    // it busy until it sees the flag.
    (void)state_->outbound.try_send(asio::error::eof, TunPacket());
    state_->inbound.close();
    ::SetEvent(state_->session->shutdown_event);
    ::CloseHandle(receiver_);
    ::CloseHandle(transmitter_);
  }

  const std::string& name() const override { return name_; }
  unsigned index() const override { return index_; }
  std::uint64_t luid() const override { return luid_; }
  TunOpenOutcome outcome() const override { return outcome_; }
  TunPacketChannel& inbound() override { return state_->inbound; }
  TunPacketChannel& outbound() override { return state_->outbound; }
  void close() override { stop(*state_); }

 private:
  std::shared_ptr<DeviceState> state_;
  HANDLE receiver_;
  HANDLE transmitter_;
  std::string name_;
  unsigned index_;
  std::uint64_t luid_;
  TunOpenOutcome outcome_;
};

}  // namespace

base::Result<std::shared_ptr<TunDevice>, std::string> open_tun_device(asio::any_io_executor executor,
                                                                      std::string_view name, bool recreate) {
  return windows::open_wintun_device(std::move(executor), name, recreate, windows::kWintunRingCapacity);
}

base::Result<std::shared_ptr<TunDevice>, std::string> windows::open_wintun_device(asio::any_io_executor executor,
                                                                                  std::string_view name, bool recreate,
                                                                                  DWORD ring_capacity) {
  auto library = load_wintun_library();
  if (!library) return base::fail(std::move(library).error());
  auto wide_name = widen(name);
  if (!wide_name) return base::fail("wintun: " + windows_error_text(::GetLastError()));
  auto obtained = obtain(*library, *wide_name, name, recreate);
  if (!obtained) return base::fail(std::move(obtained).error());
  print_open_line(**library, name, obtained->outcome);

  auto session = std::make_shared<Session>();
  session->adapter = obtained->adapter;
  session->handle = (*library)->start_session(obtained->adapter->handle, ring_capacity);
  if (session->handle == nullptr) {
    return base::fail("wintun: " + driver_failure("WintunStartSession failed", ::GetLastError()));
  }
  session->read_event = (*library)->get_read_wait_event(session->handle);
  session->shutdown_event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (session->shutdown_event == nullptr) return base::fail("wintun: " + windows_error_text(::GetLastError()));

  auto state = std::make_shared<DeviceState>(executor, std::move(session));
  HANDLE receiver = start_thread(receive_thread, state);
  if (receiver == nullptr) {
    const DWORD error = ::GetLastError();
    stop(*state);
    return base::fail("wintun: " + windows_error_text(error));
  }
  HANDLE transmitter = start_thread(transmit_thread, state);
  if (transmitter == nullptr) {
    const DWORD error = ::GetLastError();
    // The receive thread ends on the shutdown event and lets go of the rest.
    stop(*state);
    ::CloseHandle(receiver);
    return base::fail("wintun: " + windows_error_text(error));
  }
  return std::shared_ptr<TunDevice>(
      std::make_shared<WindowsTunDevice>(std::move(state), receiver, transmitter, std::string(name),
                                         obtained->adapter->index, obtained->adapter->luid.Value, obtained->outcome));
}

}  // namespace vorn::platform

// A stand-in for the Wintun driver library, built as wintun.dll next to the
// adapter's tests so that the adapter loads it by name and runs its real
// code under Wine. Behaves as the driver does where the adapter relies on
// it: adapters exist by name, a session has a receive ring with a read
// event, an empty ring answers ERROR_NO_MORE_ITEMS, a full send ring refuses
// the allocation. Every call with a handle or packet it never handed out,
// or after its end, counts as misuse for the tests to check.
#define VORN_WINTUN_DOUBLE_BUILD
#include "wintun_double.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/windows/wintun_library.hpp"

namespace {

// The address of the bytes doubles as the handle given to callers. Moving a Packet moves only the
// owning pointer, so that address stays valid as the packet passes from one container to the next.
struct Packet {
  std::unique_ptr<BYTE[]> bytes;
  DWORD size = 0;
};

Packet make_packet(DWORD size) {
  // Never a null pointer, not even for an empty packet: null means failure.
  return Packet{std::make_unique<BYTE[]>(std::max<DWORD>(size, 1)), size};
}

// One object per successful create or open: two opens of the same name give two distinct handles,
// each to be closed. The name itself lives on in Driver::adapter_names.
struct Adapter {
  std::wstring name;
};

// A received packet goes from ring to being_read and dies on release; an outgoing one goes from
// being_written to Driver::sent. It is in one container at a time, which is how a double release
// is noticed.
struct Session {
  Adapter* adapter = nullptr;
  HANDLE read_event = nullptr;
  std::deque<Packet> ring;
  std::map<const BYTE*, Packet> being_read;
  std::map<const BYTE*, Packet> being_written;
  // Starts at the capacity and falls with each allocation; sending gives nothing back, only
  // wintun_double_set_send_room changes it otherwise. With 131072 bytes, 87 packets of 1500 fit,
  // 572 bytes remain and the 88th is refused.
  DWORD send_room = 0;
  DWORD capacity = 0;          // of the receive ring, in bytes
  std::size_t ring_bytes = 0;  // what the receive ring holds
};

// The mutex guards every field. The two pointer sets hold the live handles, and a handle is looked
// up there before it is dereferenced.
struct Driver {
  std::mutex mu;
  std::condition_variable sends_released;
  std::set<std::wstring> adapter_names;
  std::set<Adapter*> adapters;
  std::set<Session*> sessions;
  // The session started last, which the test's controls act on. It turns null when that session
  // ends, even if an older one is still live.
  Session* current = nullptr;
  bool fail_create = false;
  bool create_appears = false;
  bool fail_start_session = false;
  DWORD version = 0x000E0000;
  DWORD version_error = 0;
  DWORD receive_error = 0;
  bool holding_sends = false;
  // How many allocations may still go through while sends are held; each one uses up a pass.
  DWORD sends_passing = 0;
  std::wstring last_create_name, last_create_type;
  GUID last_create_guid{};
  std::vector<Packet> sent;
  std::wstring receiver_name, sender_name;
  WintunDoubleStats stats{};
  vorn::platform::WintunLoggerCallback logger = nullptr;
};

Driver& driver() {
  static Driver* const instance = new Driver();  // outlives every thread still calling in at exit
  return *instance;
}

std::wstring current_thread_name() {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time and only once, so the library still loads where kernel32 lacks the
  // function; the name is then empty.
  static const auto get_description = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return L"";
  PWSTR description = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &description)) || description == nullptr) return L"";
  // Copied first, because the system allocated the description and it is freed on the next line.
  std::wstring name(description);
  ::LocalFree(description);
  return name;
}

void copy_text(const std::wstring& text, WCHAR* out, DWORD capacity) {
  if (out == nullptr || capacity == 0) return;
  // The check above keeps capacity - 1 from wrapping round at zero. Longer text is cut and still
  // terminated: capacity 4 turns "receiver" into "rec".
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
}

// Compares the pointer value without dereferencing it, so a handle whose session has been deleted
// may be passed. The caller must hold the mutex.
bool live(const Driver& d, Session* session) { return d.sessions.count(session) != 0; }

// A handle the driver never gave out: the error the caller sees, and misuse.
void count_misuse(Driver& d, DWORD& error) {
  ++d.stats.misuse;
  error = ERROR_INVALID_HANDLE;
}

// Asking the system for a thread's name is a round trip under Wine: once per
// thread role is enough.
void note_thread(std::wstring& name) {
  // The first named caller sticks until wintun_double_reset. A thread without a name leaves the
  // string empty, so the next call asks again.
  if (name.empty()) name = current_thread_name();
}

}  // namespace

// The driver's entry points. The last error is set after the lock is let go,
// so nothing the lock does can overwrite it.

extern "C" __declspec(dllexport) void* WINAPI
    WintunCreateAdapter(const WCHAR* name, const WCHAR* tunnel_type, const GUID* requested_guid) {
  Driver& d = driver();
  DWORD error = ERROR_SUCCESS;
  Adapter* adapter = nullptr;
  {
    std::lock_guard lock(d.mu);
    ++d.stats.creates;
    // Recorded before the failure check, so a test can read the arguments of a refused create too.
    // Null is stored as an empty string.
    d.last_create_name = name ? name : L"";
    d.last_create_type = tunnel_type ? tunnel_type : L"";
    d.last_create_guid = requested_guid ? *requested_guid : GUID{};
    if (d.fail_create) {
      // The create fails yet the name is there, so a later WintunOpenAdapter with it succeeds.
      if (d.create_appears) d.adapter_names.insert(d.last_create_name);
      error = ERROR_ACCESS_DENIED;
    } else {
      d.adapter_names.insert(d.last_create_name);
      adapter = new Adapter{d.last_create_name};
      d.adapters.insert(adapter);
      ++d.stats.adapters_live;
    }
  }
  ::SetLastError(error);
  return adapter;
}

extern "C" __declspec(dllexport) void* WINAPI WintunOpenAdapter(const WCHAR* name) {
  Driver& d = driver();
  DWORD error = ERROR_SUCCESS;
  Adapter* adapter = nullptr;
  {
    std::lock_guard lock(d.mu);
    ++d.stats.opens;
    if (name != nullptr && d.adapter_names.count(name) != 0) {
      adapter = new Adapter{name};
      d.adapters.insert(adapter);
      ++d.stats.adapters_live;
    } else {
      error = ERROR_FILE_NOT_FOUND;
    }
  }
  ::SetLastError(error);
  return adapter;
}

extern "C" __declspec(dllexport) void WINAPI WintunCloseAdapter(void* handle) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  auto* adapter = static_cast<Adapter*>(handle);
  if (d.adapters.count(adapter) == 0) {
    ++d.stats.misuse;
    return;
  }
  // A session outliving its adapter is a release in the wrong order.
  for (Session* session : d.sessions) {
    if (session->adapter == adapter) ++d.stats.misuse;
  }
  // Only the handle goes; the name stays known and can be opened again.
  d.adapters.erase(adapter);
  --d.stats.adapters_live;
  delete adapter;
}

extern "C" __declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* handle, NET_LUID* luid) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  auto* adapter = static_cast<Adapter*>(handle);
  if (d.adapters.count(adapter) == 0) ++d.stats.misuse;
  if (luid == nullptr) return;
  // The driver knows its adapter's LUID: here the one of the system's
  // interface of that name, or none.
  luid->Value = 0;
  if (d.adapters.count(adapter) != 0) (void)::ConvertInterfaceAliasToLuid(adapter->name.c_str(), luid);
}

extern "C" __declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion() {
  Driver& d = driver();
  DWORD version = 0;
  DWORD error = 0;
  {
    std::lock_guard lock(d.mu);
    // Version and error are read under one lock so that they belong together. The error reaches
    // the caller only when the version is 0.
    version = d.version;
    error = d.version_error;
  }
  ::SetLastError(version == 0 ? error : ERROR_SUCCESS);
  return version;
}

extern "C" __declspec(dllexport) BOOL WINAPI WintunDeleteDriver() { return TRUE; }

extern "C" __declspec(dllexport) void WINAPI WintunSetLogger(vorn::platform::WintunLoggerCallback callback) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  // Kept for wintun_double_log, the only place that calls it. A reset leaves it installed.
  d.logger = callback;
}

extern "C" __declspec(dllexport) void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
  Driver& d = driver();
  DWORD error = ERROR_SUCCESS;
  Session* session = nullptr;
  {
    std::lock_guard lock(d.mu);
    auto* adapter = static_cast<Adapter*>(handle);
    d.stats.last_capacity = capacity;
    // A power of two shares no bit with the number below it: 0x20000 & 0x1FFFF is 0, while 0x30000
    // & 0x2FFFF leaves 0x20000 and is refused.
    const bool power_of_two = capacity != 0 && (capacity & (capacity - 1)) == 0;
    if (d.adapters.count(adapter) == 0) {
      count_misuse(d, error);
    } else if (d.fail_start_session) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    } else if (!power_of_two || capacity < 0x20000 || capacity > 0x4000000) {
      error = ERROR_INVALID_PARAMETER;
    } else {
      session = new Session();
      session->adapter = adapter;
      // A manual-reset event, at first unsignalled: it stays set until a receive finds the ring
      // empty, so one wake-up lets the reader drain many packets.
      session->read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      session->send_room = capacity;
      session->capacity = capacity;
      d.sessions.insert(session);
      d.current = session;
      ++d.stats.sessions_started;
      ++d.stats.sessions_live;
    }
  }
  ::SetLastError(error);
  return session;
}

extern "C" __declspec(dllexport) void WINAPI WintunEndSession(void* handle) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  auto* session = static_cast<Session*>(handle);
  if (!live(d, session)) {
    ++d.stats.misuse;
    return;
  }
  // Packets still out on loan mean a reader or writer that never finished.
  if (!session->being_read.empty() || !session->being_written.empty()) ++d.stats.misuse;
  // Taken out of the set before the wake-up below, so a sender blocked in WintunAllocateSendPacket
  // finds its session gone and returns ERROR_INVALID_HANDLE instead of touching deleted memory.
  d.sessions.erase(session);
  if (d.current == session) d.current = nullptr;
  --d.stats.sessions_live;
  ::CloseHandle(session->read_event);
  delete session;
  d.sends_released.notify_all();
}

extern "C" __declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  auto* session = static_cast<Session*>(handle);
  if (!live(d, session)) {
    ++d.stats.misuse;
    return nullptr;
  }
  // The session still owns the event and closes it in WintunEndSession; the caller must only wait
  // on it.
  return session->read_event;
}

extern "C" __declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  Driver& d = driver();
  DWORD error = ERROR_SUCCESS;
  BYTE* data = nullptr;
  {
    std::lock_guard lock(d.mu);
    auto* session = static_cast<Session*>(handle);
    note_thread(d.receiver_name);
    if (!live(d, session)) {
      count_misuse(d, error);
    } else if (!session->ring.empty()) {
      Packet packet = std::move(session->ring.front());
      session->ring.pop_front();
      // Room comes back when the packet is handed out, not when it is released, so a slow reader's
      // loans don't count against the capacity.
      session->ring_bytes -= packet.size;
      // Taken before the move below empties packet; the bytes stay at this address.
      data = packet.bytes.get();
      *size = packet.size;
      session->being_read.emplace(data, std::move(packet));
      ++d.stats.received;
    } else if (d.receive_error != 0) {
      ++d.stats.failed_receives;
      // Reached only once the ring is empty, so packets already queued are still delivered first.
      // The event is left signalled.
      error = d.receive_error;
    } else {
      ++d.stats.idle_receives;
      // The event is reset under the same lock that wintun_double_inject holds to queue and
      // signal, so a packet can't slip in between the empty check and the reset and lose its
      // wake-up.
      d.stats.received_before_idle = d.stats.received;
      ::ResetEvent(session->read_event);
      error = ERROR_NO_MORE_ITEMS;
    }
  }
  ::SetLastError(error);
  return data;
}

extern "C" __declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* handle, const BYTE* packet) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  auto* session = static_cast<Session*>(handle);
  // Erasing the entry frees the bytes. A second release, or a pointer from another session, finds
  // no entry and counts as misuse.
  if (!live(d, session) || session->being_read.erase(packet) == 0) {
    ++d.stats.misuse;
    return;
  }
  ++d.stats.released;
}

extern "C" __declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  Driver& d = driver();
  DWORD error = ERROR_SUCCESS;
  BYTE* data = nullptr;
  {
    std::unique_lock lock(d.mu);
    auto* session = static_cast<Session*>(handle);
    note_thread(d.sender_name);
    if (live(d, session) && d.holding_sends && d.sends_passing == 0) {
      ++d.stats.blocked_sends;
      // The wait lets go of the mutex, so other calls go on meanwhile. It ends on a pass, on the
      // hold being lifted or on the session's end.
      d.sends_released.wait(lock, [&] { return !d.holding_sends || d.sends_passing > 0 || !live(d, session); });
    }
    // The pass is spent even if the allocation is refused below. After a release of 2, two
    // allocations get through and the third blocks.
    if (d.holding_sends && d.sends_passing > 0) --d.sends_passing;
    // Checked again because the session may have ended during the wait.
    if (!live(d, session)) {
      count_misuse(d, error);
    } else if (size > 0xFFFF) {
      error = ERROR_INVALID_PARAMETER;
    } else if (size > session->send_room) {
      // A refusal leaves the room as it was, so a smaller packet may still fit.
      ++d.stats.refused_sends;
      error = ERROR_BUFFER_OVERFLOW;
    } else {
      session->send_room -= size;
      Packet packet = make_packet(size);
      data = packet.bytes.get();
      session->being_written.emplace(data, std::move(packet));
    }
  }
  ::SetLastError(error);
  return data;
}

#ifndef VORN_WINTUN_DOUBLE_WITHOUT_SEND
// Moves the packet, with what the caller wrote into it, to the sent list. The list follows the
// order of these calls, not of the allocations, and outlives the session.
extern "C" __declspec(dllexport) void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  auto* session = static_cast<Session*>(handle);
  if (!live(d, session) || session->being_written.count(packet) == 0) {
    ++d.stats.misuse;
    return;
  }
  auto it = session->being_written.find(packet);
  d.sent.push_back(std::move(it->second));
  session->being_written.erase(it);
}
#endif

// The adapter's table and these definitions must agree.
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), vorn::platform::WintunCreateAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunOpenAdapter), vorn::platform::WintunOpenAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), vorn::platform::WintunCloseAdapterFn>);
static_assert(std::is_same_v<decltype(&WintunGetAdapterLUID), vorn::platform::WintunGetAdapterLuidFn>);
static_assert(
    std::is_same_v<decltype(&WintunGetRunningDriverVersion), vorn::platform::WintunGetRunningDriverVersionFn>);
static_assert(std::is_same_v<decltype(&WintunDeleteDriver), vorn::platform::WintunDeleteDriverFn>);
static_assert(std::is_same_v<decltype(&WintunSetLogger), vorn::platform::WintunSetLoggerFn>);
static_assert(std::is_same_v<decltype(&WintunStartSession), vorn::platform::WintunStartSessionFn>);
static_assert(std::is_same_v<decltype(&WintunEndSession), vorn::platform::WintunEndSessionFn>);
static_assert(std::is_same_v<decltype(&WintunGetReadWaitEvent), vorn::platform::WintunGetReadWaitEventFn>);
static_assert(std::is_same_v<decltype(&WintunReceivePacket), vorn::platform::WintunReceivePacketFn>);
static_assert(std::is_same_v<decltype(&WintunReleaseReceivePacket), vorn::platform::WintunReleaseReceivePacketFn>);
static_assert(std::is_same_v<decltype(&WintunAllocateSendPacket), vorn::platform::WintunAllocateSendPacketFn>);
#ifndef VORN_WINTUN_DOUBLE_WITHOUT_SEND
// Guarded like the definition, since without it there is no function to compare.
static_assert(std::is_same_v<decltype(&WintunSendPacket), vorn::platform::WintunSendPacketFn>);
#endif

// The test's controls.

void wintun_double_reset() {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  d.adapter_names.clear();
  d.fail_create = d.create_appears = d.fail_start_session = false;
  d.version = 0x000E0000;
  d.version_error = 0;
  d.receive_error = 0;
  d.holding_sends = false;
  d.sends_passing = 0;
  d.last_create_name.clear();
  d.last_create_type.clear();
  d.last_create_guid = GUID{};
  d.sent.clear();
  d.receiver_name.clear();
  d.sender_name.clear();
  // Saved because the assignment below clears the whole structure. Live handles, running sessions
  // and their rings are untouched by a reset.
  const LONG adapters_live = d.stats.adapters_live;
  const LONG sessions_live = d.stats.sessions_live;
  d.stats = WintunDoubleStats{};
  // Whatever is still live stays counted, so a leak shows.
  d.stats.adapters_live = adapters_live;
  d.stats.sessions_live = sessions_live;
  // The hold is off by now, so senders still blocked must wake and go on.
  d.sends_released.notify_all();
}

void wintun_double_add_adapter(const WCHAR* name) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  // Makes only the name known: no handle is created and no live count changes. The name must not
  // be null.
  d.adapter_names.insert(name);
}

void wintun_double_fail_create(BOOL fail, BOOL appears) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  d.fail_create = fail != FALSE;
  d.create_appears = appears != FALSE;
}

void wintun_double_fail_start_session(BOOL fail) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  d.fail_start_session = fail != FALSE;
}

void wintun_double_set_version(DWORD version, DWORD last_error) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  d.version = version;
  d.version_error = last_error;
}

void wintun_double_last_create(WCHAR* name, DWORD name_capacity, WCHAR* tunnel_type, DWORD type_capacity, GUID* guid) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  copy_text(d.last_create_name, name, name_capacity);
  copy_text(d.last_create_type, tunnel_type, type_capacity);
  if (guid != nullptr) *guid = d.last_create_guid;
}

void wintun_double_stats(WintunDoubleStats* stats) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  *stats = d.stats;
}

BOOL wintun_double_inject(const BYTE* data, DWORD size) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  if (d.current == nullptr) return FALSE;
  // A full ring drops what arrives, as the driver does.
  if (d.current->ring_bytes + size > d.current->capacity) {
    // A drop still returns TRUE, so only this counter shows it; FALSE means no session. With
    // 131000 of 131072 bytes held, 72 more fit exactly and 73 are dropped.
    ++d.stats.ring_drops;
    return TRUE;
  }
  Packet packet = make_packet(size);
  // With size 0 data is not read, so it may be null.
  if (size != 0) std::memcpy(packet.bytes.get(), data, size);
  d.current->ring_bytes += size;
  d.current->ring.push_back(std::move(packet));
  ::SetEvent(d.current->read_event);
  return TRUE;
}

void wintun_double_break_receive(DWORD error) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  // Zero brings back the normal answer for an empty ring.
  d.receive_error = error;
  // A reader asleep on an empty ring must come and see.
  if (d.current != nullptr) ::SetEvent(d.current->read_event);
}

DWORD wintun_double_sent_count() {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  return static_cast<DWORD>(d.sent.size());
}

DWORD wintun_double_sent(DWORD index, BYTE* out, DWORD capacity) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  if (index >= d.sent.size()) return 0;
  const Packet& packet = d.sent[index];
  if (packet.size != 0) std::memcpy(out, packet.bytes.get(), std::min(packet.size, capacity));
  // The full size, even when less was copied: 1500 bytes into a buffer of 100 copies 100 and
  // returns 1500. An empty packet gives 0 just as a bad index does; wintun_double_sent_count tells
  // them apart.
  return packet.size;
}

void wintun_double_hold_sends() {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  d.holding_sends = true;
  // Passes left from before are dropped, so the next allocation blocks until a release.
  d.sends_passing = 0;
}

void wintun_double_release_sends(DWORD count) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  // Passes add up: 2 and then 3 let five through. All sleepers wake, but those finding no pass
  // left go back to waiting.
  d.sends_passing += count;
  d.sends_released.notify_all();
}

void wintun_double_unhold_sends() {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  d.holding_sends = false;
  d.sends_passing = 0;
  d.sends_released.notify_all();
}

void wintun_double_set_send_room(DWORD bytes) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  // Replaces the room rather than adding to it. Zero refuses all but empty packets.
  if (d.current != nullptr) d.current->send_room = bytes;
}

void wintun_double_thread_names(WCHAR* receiver, WCHAR* sender, DWORD capacity) {
  Driver& d = driver();
  std::lock_guard lock(d.mu);
  copy_text(d.receiver_name, receiver, capacity);
  copy_text(d.sender_name, sender, capacity);
}

BOOL wintun_double_log(int level, const WCHAR* message) {
  vorn::platform::WintunLoggerCallback logger = nullptr;
  {
    Driver& d = driver();
    std::lock_guard lock(d.mu);
    // Copied so that the callback runs without the lock; the mutex isn't recursive, and a callback
    // that called back into this library would otherwise deadlock.
    logger = d.logger;
  }
  if (logger == nullptr) return FALSE;
  logger(level, 0, message);
  return TRUE;
}

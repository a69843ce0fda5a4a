// The controls of the stand-in driver library (wintun_double.cpp): the test
// decides which adapters exist and how the driver fails, feeds packets into
// the receive ring and reads back what the adapter wrote. One global driver
// per process, as the real one is per machine.
#pragma once

#include <winsock2.h>
#include <windows.h>

#ifdef VORN_WINTUN_DOUBLE_BUILD
#define VORN_WINTUN_DOUBLE_API extern "C" __declspec(dllexport)
#else
#define VORN_WINTUN_DOUBLE_API extern "C" __declspec(dllimport)
#endif

struct WintunDoubleStats {
  LONG opens;          // WintunOpenAdapter calls, successful or not
  LONG creates;        // WintunCreateAdapter calls, successful or not
  LONG adapters_live;  // handles handed out and not yet closed
  LONG sessions_started;
  LONG sessions_live;
  DWORD last_capacity;        // the ring size the last session asked for
  LONG received;              // packets handed to the reader
  LONG released;              // of those, released again
  LONG idle_receives;         // receive calls that found the ring empty
  LONG received_before_idle;  // `received` at the last of those: all before it were dealt with
  LONG failed_receives;       // receive calls failed with the error of wintun_double_break_receive
  LONG blocked_sends;         // allocations that began waiting behind the hold
  LONG refused_sends;         // allocations refused for want of room
  LONG misuse;                // calls with a handle or packet the driver never gave, or after the end
  LONG ring_drops;            // injected packets the full receive ring dropped
};

// Forgets every adapter, failure switch, packet and count. Only while no
// session or adapter handle is live.
VORN_WINTUN_DOUBLE_API void wintun_double_reset();
// An adapter of that name exists: opening it succeeds.
VORN_WINTUN_DOUBLE_API void wintun_double_add_adapter(const WCHAR* name);
// Creating fails; with `appears`, an adapter of that name exists afterwards
// all the same (another program made it meanwhile).
VORN_WINTUN_DOUBLE_API void wintun_double_fail_create(BOOL fail, BOOL appears);
VORN_WINTUN_DOUBLE_API void wintun_double_fail_start_session(BOOL fail);
// What the version query returns, and the last error it leaves when 0.
VORN_WINTUN_DOUBLE_API void wintun_double_set_version(DWORD version, DWORD last_error);
// The name, tunnel type and GUID of the last creation asked for.
VORN_WINTUN_DOUBLE_API void wintun_double_last_create(WCHAR* name, DWORD name_capacity, WCHAR* tunnel_type,
                                                      DWORD type_capacity, GUID* guid);
VORN_WINTUN_DOUBLE_API void wintun_double_stats(WintunDoubleStats* stats);

// Receive side: one packet into the ring of the live session, which signals
// the read event; dropped (and counted) when the ring has no room for it.
// False without a live session.
VORN_WINTUN_DOUBLE_API BOOL wintun_double_inject(const BYTE* packet, DWORD size);
// Once the ring is empty, receiving fails with `error` (the adapter went).
VORN_WINTUN_DOUBLE_API void wintun_double_break_receive(DWORD error);

// Send side: what the adapter submitted, in order.
VORN_WINTUN_DOUBLE_API DWORD wintun_double_sent_count();
// The size of packet `index`, copied up to `capacity` bytes.
VORN_WINTUN_DOUBLE_API DWORD wintun_double_sent(DWORD index, BYTE* out, DWORD capacity);
// Allocations wait while held; `release` lets that many more through before
// holding again, `unhold` lets all through.
VORN_WINTUN_DOUBLE_API void wintun_double_hold_sends();
VORN_WINTUN_DOUBLE_API void wintun_double_release_sends(DWORD count);
VORN_WINTUN_DOUBLE_API void wintun_double_unhold_sends();
// Bytes the send ring still takes; each allocation uses its size.
VORN_WINTUN_DOUBLE_API void wintun_double_set_send_room(DWORD bytes);

// A line through the logger the library was given, as the driver logs one;
// false when none was set.
VORN_WINTUN_DOUBLE_API BOOL wintun_double_log(int level, const WCHAR* message);

// The descriptions of the threads that last received and last sent.
VORN_WINTUN_DOUBLE_API void wintun_double_thread_names(WCHAR* receiver, WCHAR* sender, DWORD capacity);

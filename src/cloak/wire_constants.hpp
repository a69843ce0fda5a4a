// The program's own authenticating constants, shared byte for byte with the
// tunnel server. They bind keys to this protocol; they are not secrets, but
// they are never printed.
#pragma once

#include <string_view>

namespace vorn::cloak {

// Label and context of the keying material exported after the handshake,
// which masks the authentication message.
inline constexpr std::string_view kExporterLabel = "vorn tunnel session binder v1";
inline constexpr std::string_view kExporterContext = "vorn-a1";
// HKDF info for the key behind the reality server signal.
inline constexpr std::string_view kRealityLabel = "vorn server proof key";
// Hashed in front of the UUID to give the native UDP key.
inline constexpr std::string_view kNativeUdpKeyLabel = "vorn native datagram key v01";

static_assert(kExporterLabel.size() == 29);
static_assert(kExporterContext.size() == 7);
static_assert(kRealityLabel.size() == 21);
static_assert(kNativeUdpKeyLabel.size() == 28);

}  // namespace vorn::cloak

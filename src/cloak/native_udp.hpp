// Native UDP packets: one VFLOW datagram frame sealed with AES-256-GCM under
// a key derived from the upstream's UUID, sent outside the TCP tunnel.
// Packet: "QZRX", '1', 4-byte nonce prefix, 8-byte counter, ciphertext, tag.
// The socket, the destination and flow bookkeeping live with the UDP flows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/vflow_codec.hpp"
#include "crypto/uuid.hpp"

namespace vorn::cloak {

inline constexpr std::size_t kNativeUdpHeaderSize = 17;
inline constexpr std::size_t kNativeUdpOverhead = kNativeUdpHeaderSize + 16;

// The key and its prepared cipher contexts (AES key schedule and GCM hash
// key computed once). Immutable once derived; copies share one key and
// can seal and open from several threads at once.
class NativeUdpKey {
 public:
  explicit NativeUdpKey(std::span<const std::uint8_t, 32> key);
  struct Shared;

 private:
  friend class NativeUdpLease;
  std::shared_ptr<Shared> shared_;
};

struct NativeUdpError {
  enum class Kind : std::uint8_t { InvalidHeader, DecryptFailed, EncryptFailed, Vflow };
  Kind kind;
  VflowError vflow{VflowError::Kind::Empty};

  std::string message() const;
};

// The nonce prefix this process seals under. Both ends share the key, so a
// packet of a receiver's own sent back to it would open: it is told apart
// by carrying this prefix.
std::uint32_t native_udp_process_prefix();

// SHA-256 of the key label and the 16 UUID bytes.
base::Result<NativeUdpKey, crypto::InvalidUuid> derive_native_udp_key(std::string_view uuid_text);

base::Result<base::Bytes, NativeUdpError> seal_native_udp(const NativeUdpKey& key, std::uint32_t assoc_id,
                                                          const base::Destination& target, std::uint16_t port,
                                                          base::ByteSpan payload);
// Same, into a caller-owned buffer that is cleared first and reused.
base::Status<NativeUdpError> seal_native_udp_into(const NativeUdpKey& key, std::uint32_t assoc_id,
                                                  const base::Destination& target, std::uint16_t port,
                                                  base::ByteSpan payload, base::Bytes& packet);

base::Result<DatagramFrame, NativeUdpError> open_native_udp(const NativeUdpKey& key, base::ByteSpan packet);
// Same, decrypting into a caller-owned buffer; the view points into it.
base::Result<DatagramView, NativeUdpError> open_native_udp_into(const NativeUdpKey& key, base::ByteSpan packet,
                                                                base::Bytes& plaintext);

}  // namespace vorn::cloak

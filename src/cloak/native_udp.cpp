/*
 * Seals one datagram frame into a packet with AES-256-GCM and opens it again. Sealing encodes the
 * frame's head into per-thread scratch, takes a nonce from process-wide state and encrypts head
 * and payload straight into the packet. Opening checks the magic and the size, decrypts, and only
 * then decodes the frame. Both directions borrow a cipher context from the pool shared by all
 * copies of a key, for the length of one call, so threads contend only for the moment of taking
 * and returning it.
 */
#include "cloak/native_udp.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "cloak/wire_constants.hpp"
#include "crypto/aead.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "platform/thread_scratch.hpp"

namespace vorn::cloak {

// A cipher context is single-threaded; the key keeps a small pool of
// prepared ones so concurrent senders never rebuild the key schedule.
struct NativeUdpKey::Shared {
  // Kept beside the prepared contexts because a lease that finds the pool empty builds a new one
  // from it.
  crypto::SecretArray<32> key;
  // Guards `idle` only; `key` is written once, in the constructor, and read without the lock.
  std::mutex mutex;
  // Grows to the largest number of leases held at once, since each lease returns its context here.
  std::vector<crypto::AeadKey> idle;
};

// Borrows one cipher context for a scope. It holds a plain reference to the shared state, so the
// key must outlive the lease.
class NativeUdpLease {
 public:
  explicit NativeUdpLease(const NativeUdpKey& key) : shared_(*key.shared_) {
    std::lock_guard lock(shared_.mutex);
    if (!shared_.idle.empty()) {
      aead_.emplace(std::move(shared_.idle.back()));
      shared_.idle.pop_back();
    }
  }
  ~NativeUdpLease() {
    if (!aead_) return;
    std::lock_guard lock(shared_.mutex);
    shared_.idle.push_back(std::move(*aead_));
  }
  NativeUdpLease(const NativeUdpLease&) = delete;
  NativeUdpLease& operator=(const NativeUdpLease&) = delete;

  // Builds a context when the pool had none, outside the lock so that other threads are not held
  // up. Null means creation failed; a later call tries again.
  crypto::AeadKey* get() {
    if (!aead_) aead_ = crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, shared_.key.span());
    return aead_ ? &*aead_ : nullptr;
  }

 private:
  NativeUdpKey::Shared& shared_;
  std::optional<crypto::AeadKey> aead_;
};

namespace {

constexpr std::uint8_t kMagic[5] = {'Q', 'Z', 'R', 'X', '1'};

// Process-wide sender state: one nonce prefix, one counter for every key.
struct SenderState {
  std::uint8_t prefix[4];
  // Each seal takes its own value, whatever the thread or key. Repeating a nonce under one key
  // would break GCM's secrecy and its authentication. A receiver holding one of several keys in
  // use sees gaps in the numbers.
  std::atomic<std::uint64_t> counter{0};
  // The counter restarts at 0 with the process, so a fresh random prefix is what keeps nonces of
  // separate runs apart.
  SenderState() { crypto::fill_random(prefix); }
};

SenderState& sender() {
  static SenderState state;
  return state;
}

NativeUdpError failure(NativeUdpError::Kind k) { return {k}; }

}  // namespace

// Packs the bytes big-endian, as native_udp_nonce does for a received packet, so the two values
// compare directly: 01 02 03 04 gives 0x01020304.
std::uint32_t native_udp_process_prefix() {
  const std::uint8_t* p = sender().prefix;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

namespace {

// Per-thread scratch: each grows to the largest frame seen, then stays.
struct HeadScratch {
  base::Bytes bytes;
};
struct PlaintextScratch {
  base::Bytes bytes;
};

}  // namespace

NativeUdpKey::NativeUdpKey(std::span<const std::uint8_t, 32> key) : shared_(std::make_shared<Shared>()) {
  std::memcpy(shared_->key.data(), key.data(), key.size());
  // Up to eight contexts can be returned without the vector reallocating under the lock.
  shared_->idle.reserve(8);
  // Prepares the first context early. A failure is not reported here: the pool stays empty and the
  // first lease tries again.
  if (auto aead = crypto::AeadKey::create(crypto::AeadAlgorithm::Aes256Gcm, shared_->key.span()))
    shared_->idle.push_back(std::move(*aead));
}

std::string NativeUdpError::message() const {
  switch (kind) {
    case Kind::InvalidHeader: return "native UDP: invalid packet header";
    case Kind::DecryptFailed: return "native UDP: decrypt failed";
    case Kind::EncryptFailed: return "native UDP: encrypt failed";
    case Kind::Vflow: return vflow.message();
  }
  return "native UDP error";
}

base::Result<NativeUdpKey, crypto::InvalidUuid> derive_native_udp_key(std::string_view uuid_text) {
  auto uuid = crypto::parse_uuid(uuid_text);
  if (!uuid) return base::fail(uuid.error());
  std::uint8_t input[kNativeUdpKeyLabel.size() + 16];
  std::memcpy(input, kNativeUdpKeyLabel.data(), kNativeUdpKeyLabel.size());
  std::memcpy(input + kNativeUdpKeyLabel.size(), uuid->data(), 16);
  auto digest = crypto::sha256(input);
  NativeUdpKey key(digest);
  // The key has its own copy by now, so the one on the stack is erased.
  crypto::wipe(digest);
  return key;
}

base::Status<NativeUdpError> seal_native_udp_into(const NativeUdpKey& key, std::uint32_t assoc_id,
                                                  const base::Destination& target, std::uint16_t port,
                                                  base::ByteSpan payload, base::Bytes& packet) {
  // The frame's fixed fields are encoded apart (at most 265 bytes) and sealed
  // together with the caller's payload straight into the packet: the payload
  // is read once, by the cipher, and never copied.
  base::Bytes& head = platform::thread_scratch<HeadScratch>().bytes;
  // The scratch still holds the head of this thread's previous packet.
  head.clear();
  if (auto st = encode_datagram_header_into(head, assoc_id, target, port, payload.size()); !st)
    return base::fail(NativeUdpError{NativeUdpError::Kind::Vflow, st.error()});
  // With a 20-byte head and a 100-byte payload the frame is 120 bytes and the packet 17 + 120 + 16
  // = 153, the tag starting at offset 137.
  const std::size_t frame_size = head.size() + payload.size();
  // Resizing a reused buffer to the same size touches nothing.
  packet.resize(kNativeUdpOverhead + frame_size);
  SenderState& s = sender();
  // Taken before the cipher runs, so a failed seal uses up its number instead of leaving it for
  // another packet. Relaxed order is enough: only uniqueness matters, and no other data is
  // published through the counter.
  const std::uint64_t c = s.counter.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t* h = packet.data();
  std::memcpy(h, kMagic, 5);
  std::memcpy(h + 5, s.prefix, 4);
  // Big-endian: the shift runs from 56 down to 0, so 258 ends in the bytes 01 02.
  for (std::size_t i = 0; i < 8; ++i) h[9 + i] = static_cast<std::uint8_t>(c >> (56 - 8 * i));
  const base::ByteSpan parts[2] = {head, payload};
  std::uint8_t* frame = h + kNativeUdpHeaderSize;
  NativeUdpLease lease(key);
  crypto::AeadKey* aead = lease.get();
  if (aead == nullptr ||
      !aead->seal(base::ByteSpan(h + 5, 12), {}, parts, frame,
                  std::span<std::uint8_t, crypto::kAeadTagSize>(frame + frame_size, crypto::kAeadTagSize))) {
    // Leaves no half-written packet for the caller to send.
    packet.clear();
    return base::fail(failure(NativeUdpError::Kind::EncryptFailed));
  }
  return base::Unit{};
}

base::Result<base::Bytes, NativeUdpError> seal_native_udp(const NativeUdpKey& key, std::uint32_t assoc_id,
                                                          const base::Destination& target, std::uint16_t port,
                                                          base::ByteSpan payload) {
  base::Bytes packet;
  if (auto st = seal_native_udp_into(key, assoc_id, target, port, payload, packet); !st) return base::fail(st.error());
  return packet;
}

base::Result<DatagramView, NativeUdpError> open_native_udp_into(const NativeUdpKey& key, base::ByteSpan packet,
                                                                base::Bytes& plaintext) {
  // The size test comes first, so the comparison never reads past a short packet. A size of 17 or
  // less is InvalidHeader, 18 to 32 is DecryptFailed, and 33 is the smallest that reaches the
  // cipher, with an empty frame.
  if (packet.size() <= kNativeUdpHeaderSize || std::memcmp(packet.data(), kMagic, 5) != 0)
    return base::fail(failure(NativeUdpError::Kind::InvalidHeader));
  if (packet.size() < kNativeUdpOverhead) return base::fail(failure(NativeUdpError::Kind::DecryptFailed));
  const std::size_t n = packet.size() - kNativeUdpOverhead;
  plaintext.resize(n);
  NativeUdpLease lease(key);
  crypto::AeadKey* aead = lease.get();
  if (aead == nullptr || !aead->open(packet.subspan(5, 12), {}, packet.subspan(kNativeUdpHeaderSize, n),
                                     std::span<const std::uint8_t, crypto::kAeadTagSize>(
                                         packet.data() + kNativeUdpHeaderSize + n, crypto::kAeadTagSize),
                                     plaintext.data()))
    return base::fail(failure(NativeUdpError::Kind::DecryptFailed));
  // Reached only once the tag has verified, so a Vflow error means the sealed frame itself was
  // malformed, not that the packet was altered on the way.
  auto view = decode_datagram_view(plaintext);
  if (!view) return base::fail(NativeUdpError{NativeUdpError::Kind::Vflow, view.error()});
  return std::move(*view);
}

base::Result<DatagramFrame, NativeUdpError> open_native_udp(const NativeUdpKey& key, base::ByteSpan packet) {
  base::Bytes& plaintext = platform::thread_scratch<PlaintextScratch>().bytes;
  auto view = open_native_udp_into(key, packet, plaintext);
  if (!view) return base::fail(view.error());
  // The view points into the scratch, so the frame must own its bytes before the wipe below and
  // before this thread's next call overwrites them.
  DatagramFrame out = std::move(*view).owned();
  crypto::wipe(plaintext);
  return out;
}

}  // namespace vorn::cloak

// The masquerade origin's encrypted flight as the reality handshake copies
// it: the EncryptedExtensions and Certificate messages the origin sent, the
// suite it chose and its CertificateVerify's scheme and length, with a
// stand-in key of the origin key's kind to sign with, and the session
// tickets it sends after the handshake, so that our own records come in the
// origin's sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"
#include "cloak/cipher_suite.hpp"

struct evp_pkey_st;

namespace vorn::server {

struct OriginFlight {
  cloak::CipherSuite suite = cloak::CipherSuite::Aes128GcmSha256;
  // Whole messages, handshake header included, as the origin sent them.
  base::Bytes encrypted_extensions;
  base::Bytes certificate;
  std::size_t chain_length = 0;  // certificates in `certificate`
  std::uint16_t signature_scheme = 0;
  std::size_t signature_size = 0;  // of the origin's own signature
  // Same type and size as the origin's key (nothing matches its public
  // half); unset, the signature is random bytes of the origin's length.
  std::shared_ptr<evp_pkey_st> stand_in;
  // The NewSessionTicket messages that followed the handshake, whole.
  std::vector<base::Bytes> session_tickets;
};

// A CertificateVerify of the origin's scheme over `transcript_hash`, signed
// by the stand-in key: as long as the origin's and as costly to make.
base::Bytes certificate_verify_message(const OriginFlight& flight, base::ByteSpan transcript_hash);

// A NewSessionTicket shaped as the origin's `ticket`, with fresh random
// bytes where each ticket differs (age_add, nonce, the ticket itself); the
// client drops it unread.
base::Bytes session_ticket_like(const base::Bytes& ticket);

// The flight every reality handshake starts from, replaced when it is read
// again; empty until the origin was reached once.
class OriginFlightHolder {
 public:
  std::shared_ptr<const OriginFlight> get() const {
    std::lock_guard lock(mutex_);
    return flight_;
  }
  void set(std::shared_ptr<const OriginFlight> flight) {
    std::lock_guard lock(mutex_);
    flight_ = std::move(flight);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const OriginFlight> flight_;
};

}  // namespace vorn::server

// TlsClientHandshake: the client side of the camouflaged TLS 1.3 handshake as
// a state machine that is handed records and says what to write and what it
// waits for next. It never touches a socket; veil_tls_connect drives it.
// No resumption, early data, key update or renegotiation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/record_protector.hpp"
#include "cloak/server_hello.hpp"
#include "cloak/tls_key_schedule.hpp"
#include "cloak/tls_record_reader.hpp"
#include "cloak/veil_tls_error.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"

namespace vorn::cloak {

struct ExporterRequest {
  std::string label;
  std::string context;
  std::size_t length = 32;
};

// The per-handshake values that are normally drawn from the random source.
// Fixing them makes the bytes on the wire reproducible, which only tests
// want; a real dial leaves VeilTlsConfig::fixed_inputs unset.
struct HandshakeInputs {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};         // reality mode sends zeros regardless
  std::array<std::uint8_t, 32> private_key{};        // X25519, first ClientHello
  std::array<std::uint8_t, 32> retry_private_key{};  // X25519, after a HelloRetryRequest
};

struct VeilTlsConfig {
  std::string server_name;
  std::optional<base::Bytes> trusted_certificate;  // DER; the only anchor when set
  std::optional<ExporterRequest> exporter;
  bool verify = false;
  bool reality = false;
  std::array<std::uint8_t, 32> reality_public_key{};
  std::optional<HandshakeInputs> fixed_inputs;
};

// The record protectors and exported keying material of a finished handshake.
struct ApplicationKeys {
  RecordProtector writer;
  RecordProtector opener;
  std::optional<crypto::SecretBytes> exported;
};

class TlsClientHandshake {
 public:
  enum class State : std::uint8_t {
    SendClientHello,
    ReadServerHello,
    ReadServerHelloAfterRetry,  // a second HelloRetryRequest is refused
    // EncryptedExtensions, Certificate, CertificateVerify and Finished are
    // taken in whatever order they come, unknown messages only hashed.
    ReadEncryptedHandshake,
    SendClientFinished,
    CheckRealitySignal,
    InstallApplicationKeys,
    Done,
  };
  // What the driver does once output() is written: read a record and feed
  // it, call resume(), or stop because the handshake is done.
  enum class Wait : std::uint8_t { Record, Flush, Done };
  using Step = base::Result<Wait, VeilTlsError>;

  explicit TlsClientHandshake(VeilTlsConfig config);
  TlsClientHandshake(const TlsClientHandshake&) = delete;
  TlsClientHandshake& operator=(const TlsClientHandshake&) = delete;
  ~TlsClientHandshake();

  // Runs up to the first record it needs (the ClientHello is then in output()).
  Step start() { return advance(nullptr); }
  // Hands over the record asked for (ChangeCipherSpec already dropped); its
  // body is decrypted in place.
  Step on_record(const TlsRecord& record) { return advance(&record); }
  // Goes on after Wait::Flush.
  Step resume() { return advance(nullptr); }

  // Bytes to write before reading or finishing; the driver clears them once written.
  base::Bytes& output() { return output_; }
  State state() const { return state_; }
  // After Wait::Done, once.
  ApplicationKeys take_application_keys() { return std::move(*application_keys_); }

 private:
  using Status = base::Status<VeilTlsError>;
  // After a state function: run the next state, or first let the driver
  // write the output (what comes next must follow it on the wire).
  enum class Next : std::uint8_t { Continue, Flush };
  using Outcome = base::Result<Next, VeilTlsError>;

  Step advance(const TlsRecord* record);

  Outcome do_send_client_hello();
  Outcome do_read_server_hello(const TlsRecord& record);
  Outcome do_read_encrypted_handshake(const TlsRecord& record);
  Outcome do_send_client_finished();
  Outcome do_check_reality_signal();
  Outcome do_install_application_keys();

  void write_client_hello(const std::optional<base::ByteSpan>& cookie);
  Status handle_server_hello(const ServerHello& sh);
  Status handle_certificate(base::ByteSpan body);
  Status handle_certificate_verify(base::ByteSpan body);
  Status handle_server_finished(base::ByteSpan message, base::ByteSpan body);
  Status check_server_authentication();
  base::Bytes transcript_hash() const { return crypto::digest(hash_, transcript_); }

  struct PendingCertificateVerify {
    std::uint16_t scheme = 0;
    base::Bytes signature;
    base::Bytes transcript_hash;  // over everything before the CertificateVerify
  };

  State state_ = State::SendClientHello;
  VeilTlsConfig config_;
  base::Bytes output_;
  base::Bytes transcript_;
  std::array<std::uint8_t, 32> random_{};
  std::array<std::uint8_t, 32> session_id_{};
  crypto::X25519KeyPair key_;
  CipherSuite suite_ = CipherSuite::Aes128GcmSha256;
  crypto::HashAlgorithm hash_ = crypto::HashAlgorithm::Sha256;
  base::Bytes server_session_id_;
  std::optional<TlsKeySchedule> schedule_;
  std::optional<RecordProtector> server_handshake_;
  std::optional<RecordProtector> client_handshake_;
  bool saw_certificate_ = false;
  std::vector<base::Bytes> certificates_;
  std::optional<PendingCertificateVerify> certificate_verify_;
  base::Bytes server_finished_hash_;
  std::optional<ApplicationKeys> application_keys_;
};

}  // namespace vorn::cloak

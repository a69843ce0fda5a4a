// VeilTlsError: every way the camouflaged TLS handshake can fail, each with
// the text it displays (the transport wraps it behind "TLS: ").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::cloak {

struct VeilTlsError {
  enum class Kind : std::uint8_t {
    Io,
    Parse,
    UnsupportedCipherSuite,
    UnsupportedNamedGroup,
    DecryptFailed,
    FinishedMacInvalid,
    Alert,
    RealitySignalMissing,
    RealitySignalInvalid,
    CertificateInvalid,
  };
  Kind kind;
  std::string text;  // the full display text

  const std::string& message() const { return text; }

  static VeilTlsError io(std::string_view e) { return {Kind::Io, "veil TLS I/O: " + std::string(e)}; }
  static VeilTlsError parse(std::string_view m) { return {Kind::Parse, "ServerHello parse: " + std::string(m)}; }
  static VeilTlsError unsupported_cipher_suite(std::uint16_t suite);
  static VeilTlsError unsupported_named_group(std::uint16_t group);
  static VeilTlsError decrypt_failed() { return {Kind::DecryptFailed, "AEAD decrypt failed"}; }
  static VeilTlsError finished_mac_invalid() { return {Kind::FinishedMacInvalid, "server Finished MAC invalid"}; }
  static VeilTlsError alert(std::uint8_t level, std::uint8_t description) {
    return {Kind::Alert, "TLS alert " + std::to_string(level) + "/" + std::to_string(description)};
  }
  static VeilTlsError reality_signal_missing() {
    return {Kind::RealitySignalMissing, "REALITY signal missing from session_id"};
  }
  static VeilTlsError reality_signal_invalid() {
    return {Kind::RealitySignalInvalid, "REALITY signal HMAC verification failed"};
  }
  static VeilTlsError certificate_invalid(std::string_view m) {
    return {Kind::CertificateInvalid, "certificate verification failed: " + std::string(m)};
  }
};

// Four uppercase hexadecimal digits, as suites and groups are displayed.
std::string hex4_upper(std::uint16_t v);

}  // namespace vorn::cloak

// The TLS numbers the tunnel wire uses (RFC 8446 unless noted), each named
// once: record content types, versions, handshake message types, extension
// types, groups, signature schemes and alerts. Offered lists that only shape
// the ClientHello (its suites, groups and signature schemes) stay as data
// where they are built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::cloak {

enum class ContentType : std::uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
};

// legacy_version values: TLS 1.0 in the first ClientHello record, TLS 1.2 in
// every other record and hello; TLS 1.3 itself only in supported_versions.
inline constexpr std::uint16_t kTlsVersion10 = 0x0301;
inline constexpr std::uint16_t kTlsVersion12 = 0x0303;
inline constexpr std::uint16_t kTlsVersion13 = 0x0304;

// Handshake message header: type, then a 24-bit body length.
inline constexpr std::size_t kHandshakeHeaderSize = 4;
inline constexpr std::uint8_t kHandshakeClientHello = 1;
inline constexpr std::uint8_t kHandshakeServerHello = 2;
inline constexpr std::uint8_t kHandshakeEncryptedExtensions = 8;
inline constexpr std::uint8_t kHandshakeCertificate = 11;
inline constexpr std::uint8_t kHandshakeCertificateVerify = 15;
inline constexpr std::uint8_t kHandshakeFinished = 20;

inline constexpr std::uint16_t kExtServerName = 0x0000;
inline constexpr std::uint16_t kExtStatusRequest = 0x0005;
inline constexpr std::uint16_t kExtSupportedGroups = 0x000a;
inline constexpr std::uint16_t kExtEcPointFormats = 0x000b;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 0x000d;
inline constexpr std::uint16_t kExtAlpn = 0x0010;
inline constexpr std::uint16_t kExtSignedCertificateTimestamp = 0x0012;
inline constexpr std::uint16_t kExtPadding = 0x0015;
inline constexpr std::uint16_t kExtExtendedMasterSecret = 0x0017;
inline constexpr std::uint16_t kExtCompressCertificate = 0x001b;  // RFC 8879
inline constexpr std::uint16_t kExtSessionTicket = 0x0023;
inline constexpr std::uint16_t kExtSupportedVersions = 0x002b;
inline constexpr std::uint16_t kExtCookie = 0x002c;
inline constexpr std::uint16_t kExtPskKeyExchangeModes = 0x002d;
inline constexpr std::uint16_t kExtKeyShare = 0x0033;
inline constexpr std::uint16_t kExtApplicationSettings = 0x4469;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;  // RFC 5746

inline constexpr std::uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr std::uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::size_t kX25519KeySize = 32;

inline constexpr std::uint16_t kSchemeEcdsaSecp256r1Sha256 = 0x0403;

inline constexpr std::uint8_t kAlertLevelFatal = 2;
inline constexpr std::uint8_t kAlertHandshakeFailure = 40;
inline constexpr std::uint8_t kAlertIllegalParameter = 47;
inline constexpr std::uint8_t kAlertDecryptError = 51;

}  // namespace vorn::cloak

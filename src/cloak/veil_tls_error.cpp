/*
 * Formats the handshake errors that carry a 16-bit code, zero-padded to four digits, so that
 * 0x00ff is shown as 0x00FF.
 */
#include "cloak/veil_tls_error.hpp"

#include <cstdio>

namespace vorn::cloak {

std::string hex4_upper(std::uint16_t v) {
  char buf[8];
  // Four digits and the terminator take five of the eight bytes.
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

VeilTlsError VeilTlsError::unsupported_cipher_suite(std::uint16_t suite) {
  return {Kind::UnsupportedCipherSuite, "unsupported cipher suite 0x" + hex4_upper(suite)};
}

VeilTlsError VeilTlsError::unsupported_named_group(std::uint16_t group) {
  return {Kind::UnsupportedNamedGroup, "unsupported named group 0x" + hex4_upper(group)};
}

}  // namespace vorn::cloak

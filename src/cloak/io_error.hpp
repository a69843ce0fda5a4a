// IoError: an I/O-level failure of the tunnel's byte stream, as a kind (what
// a caller may branch on) and the text it displays.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vorn::cloak {

enum class IoErrorKind : std::uint8_t {
  InvalidData,
  UnexpectedEof,
  ConnectionReset,
  WriteZero,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError early_eof() { return {IoErrorKind::UnexpectedEof, "early eof"}; }
  static IoError write_zero() { return {IoErrorKind::WriteZero, "write zero bytes"}; }
  // A socket error as the operating system words it.
  static IoError from(const std::error_code& ec);
};

}  // namespace vorn::cloak

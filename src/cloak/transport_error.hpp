// TransportError: how turning a TCP connection into an authenticated tunnel
// transport can fail, and how later record framing failures are reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloak/cloak_record.hpp"
#include "cloak/io_error.hpp"

namespace vorn::cloak {

struct TransportError {
  enum class Kind : std::uint8_t { Io, Tls, AuthFailed, Record, NotVorn, Timeout };
  Kind kind;
  std::string detail;                 // Io, Tls, AuthFailed: the inner text
  std::optional<RecordError> record;  // Record

  std::string message() const;

  static TransportError io(const IoError& e) { return {Kind::Io, e.message, std::nullopt}; }
  static TransportError tls(std::string text) { return {Kind::Tls, std::move(text), std::nullopt}; }
  static TransportError from_record(const RecordError& e) { return {Kind::Record, {}, e}; }
  static TransportError timeout() { return {Kind::Timeout, {}, std::nullopt}; }
};

}  // namespace vorn::cloak

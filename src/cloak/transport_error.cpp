/*
 * Builds the display text of a TransportError by putting a prefix for its kind before the stored
 * detail; a Record error takes its text from the nested record error, or adds nothing when that is
 * unset.
 */
#include "cloak/transport_error.hpp"

namespace vorn::cloak {

std::string TransportError::message() const {
  switch (kind) {
    case Kind::Io: return "transport I/O: " + detail;
    case Kind::Tls: return "TLS: " + detail;
    case Kind::AuthFailed: return "VeilShroud auth: " + detail;
    case Kind::Record: return "record framing: " + (record ? record->message() : std::string());
    case Kind::NotVorn: return "not an VORN connection";
    case Kind::Timeout: return "auth deadline exceeded";
  }
  return "transport error";
}

}  // namespace vorn::cloak

/*
 * Turns a mux error into its text by kind; a codec or transport error held inside supplies the
 * tail of that text.
 */
#include "cloak/mux_error.hpp"

namespace vorn::cloak {

std::string MuxCodecError::message() const {
  switch (kind) {
    case Kind::Io: return "mux I/O: " + io.message;
    case Kind::PayloadTooLarge: return "mux payload too large: " + std::to_string(size) + " bytes";
  }
  return {};
}

std::string MuxError::message() const {
  switch (kind) {
    case Kind::Closed: return "dispatcher closed";
    case Kind::TooManyStreams: return "per-connection stream limit reached";
    // The detail is optional: without it the text is the bare prefix, since an empty optional must
    // not be dereferenced.
    case Kind::Mux: return "mux encode/decode: " + (codec ? codec->message() : std::string());
    case Kind::Transport: return "transport: " + (transport ? transport->message() : std::string());
    case Kind::ShortFrame: return "short mux frame";
    case Kind::LengthMismatch: return "frame length mismatch";
  }
  return {};
}

}  // namespace vorn::cloak

// Cloak record errors and the whole-buffer record decoder: no I/O here.
#include "cloak/cloak_record.hpp"

namespace vorn::cloak {

// Each kind reads only the fields that belong to it: size for the first two, the declared and
// actual lengths for a mismatch. The return after the switch serves a value outside the
// enumerators.
std::string RecordError::message() const {
  switch (kind) {
    case Kind::TooShort: return "cloak record too short: " + std::to_string(size) + " bytes";
    case Kind::FrameTooLarge: return "VORN frame too large for cloak record: " + std::to_string(size) + " bytes";
    case Kind::LengthMismatch:
      return "cloak record length mismatch: frame=" + std::to_string(declared_frame) +
             " pad=" + std::to_string(declared_padding) + " actual=" + std::to_string(actual_total);
  }
  return "cloak record error";
}

std::string CloakError::message() const {
  if (const auto* io = std::get_if<IoError>(&error)) return io->message;
  return std::get<RecordError>(error).message();
}

// Returns a view into the record, so the record must outlive it. The padding bytes are counted but
// not inspected: frame=10 and pad=3 need exactly 13 bytes after the header, and the result is the
// first 10.
base::Result<base::ByteSpan, RecordError> decode_cloak_record(base::ByteSpan record) {
  if (record.size() < kCloakHeaderSize) return base::fail(RecordError::too_short(record.size()));
  base::ByteReader r(record);
  std::uint16_t frame = 0, padding = 0;
  r.get_u16le(frame);
  r.get_u16le(padding);
  // Frame and padding share one limit, so a small frame with large padding can still be refused.
  if (std::size_t{frame} + padding > kMaxCloakFrame)
    return base::fail(RecordError::frame_too_large(std::size_t{frame} + padding));
  if (kCloakHeaderSize + frame + padding != record.size())
    return base::fail(RecordError::length_mismatch(frame, padding, record.size()));
  return record.subspan(kCloakHeaderSize, frame);
}

}  // namespace vorn::cloak

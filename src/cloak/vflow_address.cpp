// Target address encoding shared by requests and datagram frames.
#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {
namespace {

VflowError err(VflowError::Kind k, std::uint64_t v = 0) { return {k, v}; }

void put_type(base::ByteWriter& w, VflowAddressType type) { w.put_u8(static_cast<std::uint8_t>(type)); }

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and pass
// the comparison. An empty string passes, so callers check for emptiness themselves.
bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

base::Status<VflowError> encode_address(base::Bytes& buffer, const base::Destination& address) {
  base::ByteWriter w(buffer);
  if (const auto* v4 = address.as_ipv4()) {
    auto b = v4->to_bytes();
    put_type(w, VflowAddressType::Ipv4);
    w.put_bytes(base::ByteSpan(b.data(), b.size()));
  } else if (const auto* name = address.as_domain()) {
    // Both name checks come before the type byte is written, so a refused name leaves the buffer
    // as it was. The limit of 255 is what the single length byte can express; "example.com"
    // becomes the type, 11 and eleven characters, 13 bytes in all.
    if (name->empty() || name->size() > 255) return base::fail(err(VflowError::Kind::InvalidDomainLength));
    if (!ascii(*name)) return base::fail(err(VflowError::Kind::InvalidDomain));
    put_type(w, VflowAddressType::Domain);
    w.put_u8(static_cast<std::uint8_t>(name->size()));
    w.put_bytes(std::string_view(*name));
  } else {
    auto b = address.as_ipv6()->to_bytes();
    put_type(w, VflowAddressType::Ipv6);
    w.put_bytes(base::ByteSpan(b.data(), b.size()));
  }
  return base::Unit{};
}

base::Result<base::Destination, VflowError> decode_address(base::ByteReader& reader) {
  // Parsing works on a copy, which replaces the caller's reader only once the whole address has
  // been accepted. Every early return therefore leaves the caller at the type byte.
  base::ByteReader r = reader;
  std::uint8_t type = 0;
  if (!r.get_u8(type)) return base::fail(err(VflowError::Kind::Truncated));
  base::Destination out;
  switch (static_cast<VflowAddressType>(type)) {
    case VflowAddressType::Ipv4: {
      asio::ip::address_v4::bytes_type b{};
      if (!r.copy_bytes(b)) return base::fail(err(VflowError::Kind::Truncated));
      out.value = asio::ip::address_v4(b);
      break;
    }
    case VflowAddressType::Domain: {
      std::uint8_t len = 0;
      if (!r.get_u8(len)) return base::fail(err(VflowError::Kind::Truncated));
      if (len == 0) return base::fail(err(VflowError::Kind::InvalidDomainLength));
      base::ByteSpan body;
      // A length byte of 5 with only three bytes left ends here as Truncated. The name is then
      // copied into a string, so the result does not depend on the input buffer.
      if (!r.get_bytes(len, body)) return base::fail(err(VflowError::Kind::Truncated));
      std::string name(body.begin(), body.end());
      if (!ascii(name)) return base::fail(err(VflowError::Kind::InvalidDomain));
      out.value = std::move(name);
      break;
    }
    case VflowAddressType::Ipv6: {
      asio::ip::address_v6::bytes_type b{};
      if (!r.copy_bytes(b)) return base::fail(err(VflowError::Kind::Truncated));
      out.value = asio::ip::address_v6(b);
      break;
    }
    // The error carries the raw type byte, so the caller can report which value was received.
    default: return base::fail(err(VflowError::Kind::UnknownAddressType, type));
  }
  reader = r;
  return out;
}

}  // namespace vorn::cloak

// Target address encoding shared by requests and datagram frames.
#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {
namespace {

VflowError err(VflowError::Kind k, std::uint64_t v = 0) { return {k, v}; }

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

base::Status<VflowError> encode_address(base::Bytes& buffer, const TargetAddress& address) {
  base::ByteWriter w(buffer);
  if (const auto* v4 = std::get_if<asio::ip::address_v4>(&address.value)) {
    auto b = v4->to_bytes();
    w.put_u8(static_cast<std::uint8_t>(TargetAddress::Type::Ipv4));
    w.put_bytes(base::ByteSpan(b.data(), b.size()));
  } else if (const auto* name = std::get_if<std::string>(&address.value)) {
    if (name->empty() || name->size() > 255) return base::fail(err(VflowError::Kind::InvalidDomainLength));
    if (!ascii(*name)) return base::fail(err(VflowError::Kind::InvalidDomain));
    w.put_u8(static_cast<std::uint8_t>(TargetAddress::Type::Domain));
    w.put_u8(static_cast<std::uint8_t>(name->size()));
    w.put_bytes(std::string_view(*name));
  } else {
    auto b = std::get<asio::ip::address_v6>(address.value).to_bytes();
    w.put_u8(static_cast<std::uint8_t>(TargetAddress::Type::Ipv6));
    w.put_bytes(base::ByteSpan(b.data(), b.size()));
  }
  return base::Unit{};
}

base::Result<TargetAddress, VflowError> decode_address(base::ByteReader& reader) {
  base::ByteReader r = reader;
  std::uint8_t type = 0;
  if (!r.get_u8(type)) return base::fail(err(VflowError::Kind::Truncated));
  TargetAddress out;
  switch (type) {
    case 0x01: {
      asio::ip::address_v4::bytes_type b{};
      if (!r.copy_bytes(b)) return base::fail(err(VflowError::Kind::Truncated));
      out.value = asio::ip::address_v4(b);
      break;
    }
    case 0x03: {
      std::uint8_t len = 0;
      if (!r.get_u8(len)) return base::fail(err(VflowError::Kind::Truncated));
      if (len == 0) return base::fail(err(VflowError::Kind::InvalidDomainLength));
      base::ByteSpan body;
      if (!r.get_bytes(len, body)) return base::fail(err(VflowError::Kind::Truncated));
      std::string name(body.begin(), body.end());
      if (!ascii(name)) return base::fail(err(VflowError::Kind::InvalidDomain));
      out.value = std::move(name);
      break;
    }
    case 0x04: {
      asio::ip::address_v6::bytes_type b{};
      if (!r.copy_bytes(b)) return base::fail(err(VflowError::Kind::Truncated));
      out.value = asio::ip::address_v6(b);
      break;
    }
    default:
      return base::fail(err(VflowError::Kind::UnknownAddressType, type));
  }
  reader = r;
  return out;
}

}  // namespace vorn::cloak

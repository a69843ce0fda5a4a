#include "base/cidr_text.hpp"

#include "base/socket_address.hpp"

namespace vorn::base {

Result<CidrText, CidrTextError> parse_cidr_text(std::string_view text) {
  using Kind = CidrTextError::Kind;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(CidrTextError{Kind::MissingSlash});
  std::string_view digits = text.substr(slash + 1);
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty()) return fail(CidrTextError{Kind::BadLength, 0, plus});
  unsigned length = 0;
  bool too_long = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(CidrTextError{Kind::BadLength, 0, plus});
    // Past 128 the value no longer matters, only that every byte is a digit.
    if (!too_long) length = length * 10 + static_cast<unsigned>(c - '0');
    too_long = too_long || length > 128;
  }
  if (too_long) return fail(CidrTextError{Kind::LengthTooLong, 0, plus});
  const auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return fail(CidrTextError{Kind::BadAddress, length, plus});
  if (address->is_v4() && length > 32) return fail(CidrTextError{Kind::LengthTooLong, length, plus});
  return CidrText{*address, length, plus};
}

}  // namespace vorn::base

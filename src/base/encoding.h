#pragma once
// Byte sequences and their text forms: hexadecimal (either letter case read, lower case
// written) and standard Base64 with padding (RFC 4648 section 4).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sd {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline std::string toString(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

std::string hexEncode(std::span<const uint8_t> data);
// Errors: "odd length hex string", "invalid hex digit at offset N".
Result<Bytes> hexDecode(std::string_view text);

std::string base64Encode(std::span<const uint8_t> data);
// Strict: padding required, no whitespace, no bits left over in the last group.
Result<Bytes> base64Decode(std::string_view text);

}  // namespace sd

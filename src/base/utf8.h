#pragma once
// UTF-8 decoding shared by every place that walks text code point by code point.

#include <cstddef>
#include <string_view>

namespace sd {

// Decodes the sequence at s[i]: returns its length (1 to 4) and sets `cp`, or returns 0 when
// the bytes there are not valid UTF-8 (truncated, overlong, a surrogate, above U+10FFFF).
size_t decodeUtf8At(std::string_view s, size_t i, char32_t& cp);

// Whether all of `s` is valid UTF-8 (by decodeUtf8At's rules).
bool validUtf8(std::string_view s);

}  // namespace sd

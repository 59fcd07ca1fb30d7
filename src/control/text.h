#pragma once
// Text helpers of the input layer: UTF-8 decoding with replacement, UTF-16 chunking for
// typed text, and the one-graphic-character test for key names.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sd {

// Code points of `text`; every byte that does not start a valid UTF-8 sequence (including
// overlong forms and encoded surrogates) becomes one U+FFFD.
std::u32string decodeUtf8(std::string_view text);

// UTF-16 encoding of code points (above U+FFFF as surrogate pairs).
std::u16string toUtf16(std::u32string_view cps);

// UTF-16 code units of `text` cut from the front into pieces of `n` units. A piece that is
// not the last and ends in a high surrogate is shortened by one unit, so a pair is never
// split; a piece that would thereby become empty (n == 1) takes the pair instead.
// n == 0 is treated as 1.
std::vector<std::u16string> utf16Chunks(std::string_view text, size_t n);

// True only if `text` is exactly one validly encoded UTF-8 character that is graphic:
// letters, marks, numbers, punctuation, symbols and space separators.
bool isPrintableChar(std::string_view text);

// Whether a code point is graphic in the sense above.
bool isGraphicCodePoint(char32_t cp);

}  // namespace sd

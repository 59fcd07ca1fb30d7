/*
 * Converts UTF-8 text to UTF-16 pieces for typing and tests whether a string is one visible
 * character. Chunking decodes to code points, encodes these as UTF-16, then cuts; invalid input
 * becomes U+FFFD instead of failing.
 */
#include "control/text.h"

#include <glib.h>

#include "base/utf8.h"

namespace sd {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at the front of `s`; returns the code point and its length, or
// (U+FFFD, 1) for an invalid sequence.
std::pair<char32_t, size_t> decodeOne(std::string_view s) {
  char32_t cp = 0;
  size_t n = decodeUtf8At(s, 0, cp);
  // Length 1 keeps the decoding loop moving and lets it pick up again at the next byte.
  if (n == 0) return {kReplacement, 1};
  return {cp, n};
}

}  // namespace

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [cp, len] = decodeOne(text);
    out.push_back(cp);
    text.remove_prefix(len);
  }
  return out;
}

std::u16string toUtf16(std::u32string_view cps) {
  std::u16string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600: the upper bits 0x3D give 0xD83D, the lower ten bits 0x200 give
      // 0xDE00.
      char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::vector<std::u16string> utf16Chunks(std::string_view text, size_t n) {
  // A size of 0 would take nothing on each pass and never finish.
  if (n == 0) n = 1;
  std::u16string units = toUtf16(decodeUtf8(text));
  std::vector<std::u16string> chunks;
  size_t pos = 0;
  while (pos < units.size()) {
    size_t take = std::min(n, units.size() - pos);
    bool last = pos + take == units.size();
    if (!last) {
      char16_t end = units[pos + take - 1];
      if (end >= 0xD800 && end <= 0xDBFF) {
        // Keeps a surrogate pair whole. With n = 20 and a pair at units 19 and 20, this chunk
        // takes 19 and the pair opens the next. With n = 1 the chunk grows to 2, as backing off
        // would leave it empty; a unit is known to follow because this is not the last chunk.
        take = take > 1 ? take - 1 : 2;
      }
    }
    chunks.emplace_back(units, pos, take);
    pos += take;
  }
  return chunks;
}

bool isGraphicCodePoint(char32_t cp) {
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
    case G_UNICODE_CURRENCY_SYMBOL:
    case G_UNICODE_MODIFIER_SYMBOL:
    case G_UNICODE_MATH_SYMBOL:
    case G_UNICODE_OTHER_SYMBOL:
    case G_UNICODE_SPACE_SEPARATOR:
      return true;
    // Control, format, unassigned, private-use and surrogate code points end here, as do line and
    // paragraph separators.
    default:
      return false;
  }
}

bool isPrintableChar(std::string_view text) {
  if (text.empty()) return false;
  auto [cp, len] = decodeOne(text);
  // Exactly one code point must fill the string, so "ab" or a letter followed by a combining mark
  // is refused.
  if (len != text.size()) return false;
  if (cp == kReplacement && text != "\xEF\xBF\xBD") return false;  // an invalid byte
  return isGraphicCodePoint(cp);
}

}  // namespace sd

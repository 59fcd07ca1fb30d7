/*
 * Builds the literal in one pass, decoding one code point at a time and either escaping it or
 * copying its original bytes.
 */
#include "ui/script_quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace sd {

std::string jsQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8At(text, i, cp);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the very next byte and valid text after a
      // bad one survives.
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace sd

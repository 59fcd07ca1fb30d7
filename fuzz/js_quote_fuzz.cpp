// jsQuote on arbitrary bytes: the literal is valid UTF-8, one double-quoted string with no
// raw control character, line terminator or "<", every quote and backslash inside escaped,
// and read back as a script string it gives the input's text (invalid UTF-8 as U+FFFD).
// tests: js_quote_node evaluates the literals of the corpus in a real script engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/text.h"
#include "fuzz_check.h"
#include "ui/script_quote.h"

namespace {

using sd::fuzz::printable;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a double-quoted script string literal the way a script engine does (for the escapes
// a literal of ours may contain); none when it is not exactly one such literal.
std::optional<std::u16string> readLiteral(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') return std::nullopt;
  std::string_view body = lit.substr(1, lit.size() - 2);
  std::u16string out;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"') return std::nullopt;  // would end the literal early
    if (c != '\\') {
      char32_t cp = 0;
      size_t n = sd::decodeUtf8At(body, i, cp);
      if (n == 0) return std::nullopt;
      out += sd::toUtf16(std::u32string(1, cp));
      i += n;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;  // would escape the closing quote
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back(u'"');
        break;
      case '\\':
        out.push_back(u'\\');
        break;
      case 'n':
        out.push_back(u'\n');
        break;
      case 'r':
        out.push_back(u'\r');
        break;
      case 't':
        out.push_back(u'\t');
        break;
      case 'b':
        out.push_back(u'\b');
        break;
      case 'f':
        out.push_back(u'\f');
        break;
      case 'u': {
        if (i + 4 > body.size()) return std::nullopt;
        int v = 0;
        for (size_t k = 0; k < 4; ++k) {
          int h = hexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + h;
        }
        out.push_back(static_cast<char16_t>(v));
        i += 4;
        break;
      }
      default:
        return std::nullopt;  // no other escape is ever written
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string lit = sd::jsQuote(text);
  SD_CHECK(sd::fuzz::validUtf8(lit), "the literal is valid UTF-8", printable(lit));
  bool control = false, separator = false, lessThan = false;
  for (size_t i = 0; i < lit.size();) {
    char32_t cp = 0;
    size_t n = sd::decodeUtf8At(lit, i, cp);
    control = control || cp < 0x20 || cp == 0x7F;
    separator = separator || cp == 0x2028 || cp == 0x2029;
    lessThan = lessThan || cp == '<';
    i += n;
  }
  SD_CHECK(!control, "no raw control character in the literal", printable(lit));
  SD_CHECK(!separator, "no raw line or paragraph separator in the literal", printable(lit));
  SD_CHECK(!lessThan, "no raw \"<\" in the literal (no closing tag can form)", printable(lit));
  auto back = readLiteral(lit);
  SD_CHECK(back.has_value(), "the literal is one double-quoted string", printable(lit));
  SD_CHECK(*back == sd::toUtf16(sd::decodeUtf8(text)), "the literal reads back as the input's text",
           printable(text) + " -> " + printable(lit));
  return 0;
}

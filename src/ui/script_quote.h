#pragma once
// Script literals for calls into the page. Every text that goes into a script is written as
// a double-quoted string literal, so no input can end the literal or inject script.

#include <string>
#include <string_view>

namespace sd {

// A double-quoted script string literal: quotes, backslashes, control characters, the line
// and paragraph separators and "<" are escaped; invalid UTF-8 becomes U+FFFD.
std::string jsQuote(std::string_view text);

// "true" or "false".
inline const char* jsBool(bool v) {
  return v ? "true" : "false";
}

}  // namespace sd

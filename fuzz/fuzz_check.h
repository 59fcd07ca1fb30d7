#pragma once
// What the fuzz targets share: an invariant check that stops the run with a readable
// message (libFuzzer then saves the input), and small text helpers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"

// SD_CHECK(ok, what[, detail]): stops the run unless `ok`; the detail (any expression that
// gives text) is only evaluated when the check fails.
#define SD_CHECK(ok, ...)                       \
  do {                                          \
    if (!(ok)) ::sd::fuzz::broken(__VA_ARGS__); \
  } while (0)

namespace sd::fuzz {

// Stops the process: the invariant `what` broke; `detail` shows the values involved.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Whether every byte sequence of `s` is valid UTF-8.
using ::sd::validUtf8;

// Printable form of bytes for messages: printable ASCII as it is, the rest as \xNN.
inline std::string printable(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace sd::fuzz

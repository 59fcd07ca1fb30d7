#pragma once
// Value formatting that matches the log formats: durations written like 1s, 1.5s, 15m0s,
// quoted texts like "a\nb", and RFC 3339 local time.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace sd {

// 0s, 1ns, 1.5µs, 2ms, 1.5s, 15m0s, 1h0m0s, -3s.
std::string goDuration(std::chrono::nanoseconds d);

// A double-quoted text with escapes for controls, quotes, backslashes, invalid UTF-8
// (\x..) and non-printable code points (\u.... / \U........).
std::string goQuote(std::string_view s);

// How many bytes of a peer's text one log line shows.
inline constexpr size_t kLogTextLimit = 256;

// The longest start of `s` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence.
std::string_view utf8Prefix(std::string_view s, size_t maxBytes);

// `s` as it is when no longer than `maxBytes`, else its utf8Prefix followed by
// "... (cut at N of M bytes)".
std::string cutText(std::string_view s, size_t maxBytes);

// goQuote of a text that came from a peer, cut like cutText: a line of the log stays one
// line whatever the text holds, and a huge text costs the log a few hundred bytes.
std::string goQuoteCut(std::string_view s, size_t maxBytes = kLogTextLimit);

// Local time with whole seconds: 2026-12-15T05:26:41+09:00, or ...Z for UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// Formats a double like %f (six decimals) would, or with `decimals` places.
std::string fixed(double v, int decimals = 6);

}  // namespace sd

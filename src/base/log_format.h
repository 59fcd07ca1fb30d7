#pragma once
// Value formatting that matches the log formats: durations written like 1s, 1.5s, 15m0s,
// quoted texts like "a\nb", and RFC 3339 local time.

#include <chrono>
#include <string>
#include <string_view>

namespace sd {

// 0s, 1ns, 1.5µs, 2ms, 1.5s, 15m0s, 1h0m0s, -3s.
std::string goDuration(std::chrono::nanoseconds d);

// A double-quoted text with escapes for controls, quotes, backslashes, invalid UTF-8
// (\x..) and non-printable code points (\u.... / \U........).
std::string goQuote(std::string_view s);

// Local time with whole seconds: 2026-12-15T05:26:41+09:00, or ...Z for UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// Formats a double like %f (six decimals) would, or with `decimals` places.
std::string fixed(double v, int decimals = 6);

}  // namespace sd

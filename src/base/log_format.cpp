/*
 * Turns durations, strings, times and numbers into text for log lines. Quoting relies on
 * decodeUtf8At to step through characters and on isPrintable to choose between raw text and an
 * escape. The cutting functions share utf8Prefix, which picks the cut point, and cutMarker, which
 * states how much was kept.
 */
#include "base/log_format.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"

namespace sd {
namespace {

// Writes v / 10^prec with trailing zeros (and a lone dot) removed.
std::string fracString(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  // The fraction is padded to `prec` digits before its zeros are stripped, which keeps leading
  // zeros: v = 1050 with prec = 3 gives "050", then "05", so "1.05".
  if (frac != 0) {
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;       // C1 controls
  if (c == 0xAD) return false;                   // soft hyphen (format)
  if (c >= 0x200B && c <= 0x200F) return false;  // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202E) return false;  // separators and embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;  // invisible operators
  if (c == 0xFEFF) return false;                 // byte-order mark
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;  // specials, non-characters
  if (c >= 0xF0000) return false;                // supplementary private use
  // Matches the last two code points of every plane, such as U+1FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // plane non-characters
  return true;
}

}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and restored
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fracString(u, 3) + "µs";
    } else {
      out = fracString(u, 6) + "ms";
    }
  } else {
    // Splits off whole minutes and leaves the seconds with their fraction. 3,661,500,000,000 ns
    // leaves 1.5 s and 61 minutes, which become "1h1m1.5s". Smaller units stay even when zero, so
    // one hour reads "1h0m0s".
    uint64_t secsNs = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = fracString(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8At(s, i, cp);
    // Zero means no valid sequence starts here; only this one byte is escaped, and decoding
    // resumes at the next.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

// Returns a view into `s` of at most `maxBytes` bytes, ending between characters where it can. For
// "aé" (61 C3 A9) and a limit of 2, index 2 holds a continuation byte, so the end moves back to 1
// and "a" remains.
std::string_view utf8Prefix(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Back over continuation bytes to the lead byte of the sequence that does not fit; a
  // sequence is at most four bytes, so invalid text cannot walk further.
  for (size_t back = 0; back < 3 && end > 0; ++back) {
    if ((static_cast<unsigned char>(s[end]) & 0xC0) != 0x80) break;
    --end;
  }
  // Still on a continuation byte after three steps, or at the start, means the text is not valid
  // UTF-8, so the cut falls at the plain byte limit.
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = maxBytes;
  return s.substr(0, end);
}

namespace {

std::string cutMarker(size_t shown, size_t total) {
  return fmt::format("... (cut at {} of {} bytes)", shown, total);
}

}  // namespace

std::string cutText(std::string_view s, size_t maxBytes) {
  std::string_view head = utf8Prefix(s, maxBytes);
  // The prefix has full length only when nothing was cut. The limit covers the kept text, so the
  // marker comes on top of it.
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + cutMarker(head.size(), s.size());
}

std::string goQuoteCut(std::string_view s, size_t maxBytes) {
  // Cuts before quoting, so an escape is never split; the limit counts raw bytes, and the quoted
  // result may be longer.
  std::string_view head = utf8Prefix(s, maxBytes);
  if (head.size() == s.size()) return goQuote(s);
  return goQuote(head) + cutMarker(head.size(), s.size());
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken out first because division and remainder of a negative offset would both
  // carry it: -12600 seconds becomes '-' and 12600, printed as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

// Keeps trailing zeros, unlike fracString: 2.0 with two decimals is "2.00".
std::string fixed(double v, int decimals) {
  return fmt::format("{:.{}f}", v, decimals);
}

}  // namespace sd

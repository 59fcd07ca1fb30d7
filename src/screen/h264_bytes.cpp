/*
 * Converts H.264 units between length-prefixed (AVCC) and start-code (Annex B) framing, and puts
 * parameter sets ahead of data that lacks an SPS. The unit bytes are copied unchanged. Converters
 * given an output buffer append to it.
 */
#include "screen/h264_bytes.h"

namespace sd::encoder {

void avccToAnnexB(std::span<const uint8_t> avcc, int lengthSize, std::vector<uint8_t>& out) {
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return;
  const size_t prefix = static_cast<size_t>(lengthSize);
  size_t at = 0;
  // The offset never passes the end, so this unsigned subtraction cannot wrap.
  while (avcc.size() - at >= prefix) {
    size_t len = 0;
    for (size_t i = 0; i < prefix; ++i) len = len << 8 | avcc[at + i];
    at += prefix;
    if (len == 0) continue;
    // A truncated unit ends the conversion, but units already written stay in the output.
    if (avcc.size() - at < len) break;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), avcc.begin() + static_cast<std::ptrdiff_t>(at),
               avcc.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
}

std::vector<uint8_t> avccToAnnexB(std::span<const uint8_t> avcc, int lengthSize) {
  std::vector<uint8_t> out;
  avccToAnnexB(avcc, lengthSize, out);
  return out;
}

namespace {

// The offset just past the next start code at or after `from`, and where that code begins;
// `size` for both when there is none.
struct codeAt {
  size_t begin, end;
};

codeAt nextStartCode(std::span<const uint8_t> s, size_t from) {
  for (size_t i = from; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0) {
      if (s[i + 2] == 1) return {i, i + 3};
      // Matching the four-byte code from its first zero keeps that zero out of the preceding unit.
      if (s[i + 2] == 0 && i + 4 <= s.size() && s[i + 3] == 1) return {i, i + 4};
    }
  }
  return {s.size(), s.size()};
}

}  // namespace

void annexBToAvcc(std::span<const uint8_t> annexB, std::vector<uint8_t>& out) {
  codeAt code = nextStartCode(annexB, 0);
  // Stops when no code is left, or when one ends the buffer with nothing after it.
  while (code.end < annexB.size()) {
    codeAt next = nextStartCode(annexB, code.end);
    size_t len = next.begin - code.end;
    if (len > 0) {
      // The length goes out big-endian: 5 becomes 00 00 00 05.
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(len >> shift));
      out.insert(out.end(), annexB.begin() + static_cast<std::ptrdiff_t>(code.end),
                 annexB.begin() + static_cast<std::ptrdiff_t>(next.begin));
    }
    code = next;
  }
}

bool annexBHasSPS(std::span<const uint8_t> annexB) {
  for (size_t i = 0; i + 3 < annexB.size(); ++i) {
    // The low five bits are the unit type: 0x67 & 0x1F is 7, an SPS. Four-byte codes match through
    // their last three bytes.
    if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1 && (annexB[i + 3] & 0x1F) == 7)
      return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> prependParameterSets(std::vector<uint8_t> unit,
                                                         std::span<const uint8_t> sets) {
  if (annexBHasSPS(unit)) return unit;
  // Neither the unit nor the caller supplies parameter sets, so no unit is returned.
  if (sets.empty()) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(sets.size() + unit.size());
  out.insert(out.end(), sets.begin(), sets.end());
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

}  // namespace sd::encoder

#pragma once
// H.264 byte-stream forms: length-prefixed units (as encoders hand them out with global
// headers) to the Annex B stream with start codes that the viewer decodes, the other way
// round, and the parameter sets in front of a key frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sd::encoder {

// The start code put in front of every unit.
inline constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Appends each unit of `avcc` (big-endian lengths of `lengthSize` bytes: 1, 2 or 4) to `out`
// behind a start code. A zero length is skipped; a length beyond the end ends the walk. Any
// other prefix size appends nothing.
void avccToAnnexB(std::span<const uint8_t> avcc, int lengthSize, std::vector<uint8_t>& out);
std::vector<uint8_t> avccToAnnexB(std::span<const uint8_t> avcc, int lengthSize);

// Appends the units of an Annex B stream (three- or four-byte start codes) to `out`, each
// behind a four-byte big-endian length; empty units are left out.
void annexBToAvcc(std::span<const uint8_t> annexB, std::vector<uint8_t>& out);

// Whether the stream holds a sequence parameter set (start code 00 00 01, then a unit type
// of 7).
bool annexBHasSPS(std::span<const uint8_t> annexB);

// The key frame `unit` with `sets` (Annex B parameter sets) in front, or `unit` as it is when
// it already holds an SPS; none when it needs them and there are none.
std::optional<std::vector<uint8_t>> prependParameterSets(std::vector<uint8_t> unit,
                                                         std::span<const uint8_t> sets);

}  // namespace sd::encoder

/*
 * Converts bytes to hexadecimal and Base64 text and back. The encoders cannot fail; the decoders
 * check each character and return an error with the input offset instead of partial output. Empty
 * input gives empty output in both directions.
 */
#include "base/encoding.h"

#include <fmt/format.h>

namespace sd {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0) return fail(fmt::format("invalid hex digit at offset {}", i));
    if (lo < 0) return fail(fmt::format("invalid hex digit at offset {}", i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A bad last character is reported ahead of the odd length: "abz" fails with offset 2, while
  // "abc" fails as odd length.
  if (text.size() % 2 != 0) {
    if (hexValue(text.back()) < 0) {
      return fail(fmt::format("invalid hex digit at offset {}", text.size() - 1));
    }
    return fail("odd length hex string");
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes remain, padded with zero bits. The single byte 0x4D becomes 0x4D0000, whose
  // top two sextets are 19 and 16, giving "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(rest == 2 ? kB64[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to b64Value and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen, nothing but '=' may follow, so "TQ=A" fails at byte 3.
      if (pad > 0) return fail(fmt::format("illegal base64 data at input byte {}", i + k));
      v[k] = b64Value(c);
      if (v[k] < 0) return fail(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | v[3];
    // The bits that padding discards must be zero, so each byte sequence has one accepted
    // spelling. "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused at byte 1,
    // the last character before the padding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return fail(fmt::format("illegal base64 data at input byte {}", i + 3 - pad));
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace sd

#pragma once
// Deterministic CBOR (RFC 8949 core deterministic encoding) for everything that is signed,
// hashed or sealed: every head in its shortest form, definite lengths only, map keys sorted
// by their encoded bytes. There is no null: a byte field is always a byte string, an empty
// one being the single byte 0x40.
//
// The reader accepts only what the writer can produce (the same shortest heads, definite
// lengths, sorted unique map keys, no tags, floats or simple values), so a decoded item
// re-encodes to the very same bytes.
//
// Thread contract: plain values and free functions, no shared state.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace sd::cbor {

// Appends one item to `out`.
void putUint(Bytes& out, uint64_t v);
void putInt(Bytes& out, int64_t v);  // major type 1 below zero
void putBytes(Bytes& out, std::span<const uint8_t> b);
void putText(Bytes& out, std::string_view s);
void putArrayHead(Bytes& out, uint64_t n);
void putMapHead(Bytes& out, uint64_t n);

// A map under construction: entries are encoded as they are added and written sorted by
// their encoded keys. A key given twice is the caller's fault and makes `encode` fail.
class MapBuilder {
 public:
  void add(std::string_view key, Bytes encodedValue);
  void addUint(std::string_view key, uint64_t v);
  void addInt(std::string_view key, int64_t v);
  void addText(std::string_view key, std::string_view v);
  void addBytes(std::string_view key, std::span<const uint8_t> v);
  Result<Bytes> encode() const;

 private:
  std::vector<std::pair<Bytes, Bytes>> entries_;
};

// A decoded item.
struct Value {
  enum class Kind { Uint, NegInt, Bytes, Text, Array, Map };
  Kind kind = Kind::Uint;
  uint64_t number = 0;       // Uint: the value; NegInt: the encoded argument (value is -1 - number)
  sd::Bytes bytes;           // Bytes and Text content
  std::vector<Value> items;  // Array
  // Map, in encoded order: the i-th key and its value.
  std::vector<Value> keys;
  std::vector<Value> values;
};

// Decodes the first item of `data` and tells how many bytes it took. Nesting deeper than
// 16 levels, a non-shortest head, an indefinite length, a tag, a float or simple value,
// unsorted or repeated map keys, and text that is not UTF-8 are refused ("cbor: ...").
Result<std::pair<Value, size_t>> decodeFirst(std::span<const uint8_t> data);

// The deterministic encoding of a decoded item (map entries in their stored order).
Bytes encode(const Value& v);

}  // namespace sd::cbor

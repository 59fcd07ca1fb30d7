/*
 * Encodes values as CBOR and decodes them again, holding both directions to a single byte form for
 * each value. The writing functions rest on putHead, which picks the shortest head, and
 * Reader::argument refuses heads that putHead would not have written. MapBuilder encodes entries
 * as they arrive and settles their order only in encode. decodeFirst runs a Reader that descends
 * recursively with one shared position and passes the first error up unchanged.
 */
#include "notary/cbor.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace sd::cbor {
namespace {

// The top three bits hold the major type and the low five either the value itself or 24 to 27 for
// 1, 2, 4 or 8 bytes that follow, high byte first. Number 10 is 0a, number 500 is 19 01 f4, and a
// text of 5 bytes starts with 65.
void putHead(Bytes& out, uint8_t major, uint64_t v) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(m | static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(m | 24);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    out.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else if (v <= 0xffffffffULL) {
    out.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else {
    out.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
}

// The outermost item has depth 0, so depth 16 still passes and 17 fails. The limit bounds the
// recursion on input such as a long run of 0x81 bytes, each opening another array.
constexpr int kMaxDepth = 16;

bool validText(const Bytes& b) {
  return validUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Borrows the data, which must outlive the reader. Each advance is checked first, so pos_ never
// passes the end and d_.size() - pos_ cannot wrap below zero.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  size_t pos() const { return pos_; }

  Result<Value> item(int depth) {
    if (depth > kMaxDepth) return fail("cbor: nesting too deep");
    if (pos_ >= d_.size()) return fail("cbor: unexpected end of data");
    const uint8_t first = d_[pos_++];
    // 0x82, for example, splits into major 4 and info 2: an array of two items.
    const uint8_t major = first >> 5;
    const uint8_t info = first & 0x1f;
    if (major == 6) return fail("cbor: tags are not accepted");
    if (major == 7) return fail("cbor: floats and simple values are not accepted");
    auto arg = argument(info);
    if (!arg) return fail(arg.error());
    Value v;
    switch (major) {
      case 0:
        v.kind = Value::Kind::Uint;
        v.number = *arg;
        return v;
      case 1:
        v.kind = Value::Kind::NegInt;
        v.number = *arg;
        return v;
      case 2:
      case 3: {
        // Compares with what is left instead of adding to pos_, as a 64-bit length near the
        // maximum would overflow the sum and slip through.
        if (*arg > d_.size() - pos_) return fail("cbor: string runs past the end of data");
        v.kind = major == 2 ? Value::Kind::Bytes : Value::Kind::Text;
        auto s = d_.subspan(pos_, static_cast<size_t>(*arg));
        v.bytes.assign(s.begin(), s.end());
        pos_ += s.size();
        if (major == 3 && !validText(v.bytes)) return fail("cbor: text is not valid UTF-8");
        return v;
      }
      case 4: {
        v.kind = Value::Kind::Array;
        // Each item takes at least one byte: a longer count cannot be right.
        if (*arg > d_.size() - pos_) return fail("cbor: array runs past the end of data");
        for (uint64_t i = 0; i < *arg; ++i) {
          auto e = item(depth + 1);
          if (!e) return fail(e.error());
          v.items.push_back(std::move(*e));
        }
        return v;
      }
      default: {  // 5: map
        v.kind = Value::Kind::Map;
        // An entry takes at least two bytes, one for the key and one for the value. Halving the
        // remainder avoids the overflow that doubling the count could cause.
        if (*arg > (d_.size() - pos_) / 2) return fail("cbor: map runs past the end of data");
        std::span<const uint8_t> prevKey;
        for (uint64_t i = 0; i < *arg; ++i) {
          const size_t keyStart = pos_;
          auto k = item(depth + 1);
          if (!k) return fail(k.error());
          auto key = d_.subspan(keyStart, pos_ - keyStart);
          // Compares the keys' raw encoded bytes and demands a strict increase, so an equal key
          // fails too. The length sits in the head, so "b" (61 62) comes before "aa" (62 61 61).
          if (i > 0 && !std::lexicographical_compare(prevKey.begin(), prevKey.end(), key.begin(),
                                                     key.end())) {
            return fail("cbor: map keys are not in sorted order or repeat");
          }
          // A view into the input, so it stays valid when the decoded key is moved into the map.
          prevKey = key;
          auto val = item(depth + 1);
          if (!val) return fail(val.error());
          v.keys.push_back(std::move(*k));
          v.values.push_back(std::move(*val));
        }
        return v;
      }
    }
  }

 private:
  Result<uint64_t> argument(uint8_t info) {
    if (info < 24) return info;
    if (info == 31) return fail("cbor: indefinite lengths are not accepted");
    if (info > 27) return fail("cbor: reserved additional information");
    // 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes.
    const size_t n = size_t{1} << (info - 24);
    if (n > d_.size() - pos_) return fail("cbor: unexpected end of data");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | d_[pos_++];
    // The smallest value that needs this width. 18 0a carries 10, which is below 24 and belongs in
    // the single byte 0a, so it is refused.
    const uint64_t floor = n == 1 ? 24 : n == 2 ? 0x100 : n == 4 ? 0x10000 : 0x100000000ULL;
    if (v < floor) return fail("cbor: head is not in its shortest form");
    return v;
  }

  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

}  // namespace

void putUint(Bytes& out, uint64_t v) {
  putHead(out, 0, v);
}

void putInt(Bytes& out, int64_t v) {
  if (v >= 0) {
    putHead(out, 0, static_cast<uint64_t>(v));
  } else {
    // CBOR stores a negative v as -1 - v, so -500 is written as 499. Adding 1 before negating
    // keeps the lowest int64_t from overflowing.
    putHead(out, 1, static_cast<uint64_t>(-(v + 1)));
  }
}

void putBytes(Bytes& out, std::span<const uint8_t> b) {
  putHead(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// The length counts bytes, not characters. The text must already be UTF-8: nothing checks it here,
// but the reader refuses anything else.
void putText(Bytes& out, std::string_view s) {
  putHead(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Writes the head only; the caller must append exactly n items after it.
void putArrayHead(Bytes& out, uint64_t n) {
  putHead(out, 4, n);
}
// n counts pairs, so n keys and n values have to follow, with the keys in sorted order.
void putMapHead(Bytes& out, uint64_t n) {
  putHead(out, 5, n);
}

// The value is copied into the output as it stands, so it must be exactly one complete encoded
// item.
void MapBuilder::add(std::string_view key, Bytes encodedValue) {
  Bytes k;
  putText(k, key);
  entries_.emplace_back(std::move(k), std::move(encodedValue));
}

void MapBuilder::addUint(std::string_view key, uint64_t v) {
  Bytes b;
  putUint(b, v);
  add(key, std::move(b));
}

void MapBuilder::addInt(std::string_view key, int64_t v) {
  Bytes b;
  putInt(b, v);
  add(key, std::move(b));
}

void MapBuilder::addText(std::string_view key, std::string_view v) {
  Bytes b;
  putText(b, v);
  add(key, std::move(b));
}

void MapBuilder::addBytes(std::string_view key, std::span<const uint8_t> v) {
  Bytes b;
  putBytes(b, v);
  add(key, std::move(b));
}

Result<Bytes> MapBuilder::encode() const {
  // Sorts pointers, which leaves entries_ untouched in this const method and moves no byte
  // strings.
  std::vector<const std::pair<Bytes, Bytes>*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // After sorting, equal keys are neighbours, so comparing adjacent entries finds each repeat.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->first == sorted[i]->first) return fail("cbor: duplicate map key");
  }
  Bytes out;
  putMapHead(out, sorted.size());
  for (auto* e : sorted) {
    out.insert(out.end(), e->first.begin(), e->first.end());
    out.insert(out.end(), e->second.begin(), e->second.end());
  }
  return out;
}

Bytes encode(const Value& v) {
  Bytes out;
  switch (v.kind) {
    case Value::Kind::Uint:
      putHead(out, 0, v.number);
      break;
    case Value::Kind::NegInt:
      // number already holds the encoded argument, so it is written without conversion.
      putHead(out, 1, v.number);
      break;
    case Value::Kind::Bytes:
      putBytes(out, v.bytes);
      break;
    case Value::Kind::Text:
      putHead(out, 3, v.bytes.size());
      out.insert(out.end(), v.bytes.begin(), v.bytes.end());
      break;
    case Value::Kind::Array:
      putArrayHead(out, v.items.size());
      for (const auto& i : v.items) {
        Bytes b = encode(i);
        out.insert(out.end(), b.begin(), b.end());
      }
      break;
    case Value::Kind::Map:
      putMapHead(out, v.keys.size());
      for (size_t i = 0; i < v.keys.size() && i < v.values.size(); ++i) {
        Bytes kb = encode(v.keys[i]), vb = encode(v.values[i]);
        out.insert(out.end(), kb.begin(), kb.end());
        out.insert(out.end(), vb.begin(), vb.end());
      }
      break;
  }
  return out;
}

// Bytes after the first item are not an error. A caller that expects exactly one item must compare
// the returned length with data.size().
Result<std::pair<Value, size_t>> decodeFirst(std::span<const uint8_t> data) {
  Reader r(data);
  auto v = r.item(0);
  if (!v) return fail(v.error());
  return std::pair<Value, size_t>{std::move(*v), r.pos()};
}

}  // namespace sd::cbor

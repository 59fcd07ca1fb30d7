// The deterministic CBOR reader and the chunk envelope reader: whatever they accept is the
// one deterministic encoding of what they read, and a decoded chunk encodes back to the
// very bytes it came from.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "fuzz_check.h"
#include "notary/cbor.h"
#include "notary/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto item = sd::cbor::decodeFirst(in);
  if (item) {
    SD_CHECK(item->second >= 1 && item->second <= size, "decoded length within the input");
    sd::Bytes again = sd::cbor::encode(item->first);
    SD_CHECK(again.size() == item->second && std::equal(again.begin(), again.end(), in.begin()),
             "an accepted item re-encodes to its own bytes", sd::hexEncode(in.first(item->second)));
  } else {
    SD_CHECK(item.error().message().starts_with("cbor: "), "refusals name the reader",
             item.error().message());
  }

  auto chunk = sd::media::DecodeChunk(in);
  if (chunk) {
    SD_CHECK(static_cast<bool>(chunk->env.Validate()), "a decoded envelope is valid");
    auto enc = sd::media::EncodeChunk(chunk->env, chunk->payload);
    SD_CHECK(static_cast<bool>(enc), "a decoded chunk encodes again");
    SD_CHECK(enc->size() == size && std::equal(enc->begin(), enc->end(), in.begin()),
             "a decoded chunk encodes to the same bytes", sd::hexEncode(in));
  } else {
    SD_CHECK(chunk.error().message().starts_with("media: "), "refusals name the media layer",
             chunk.error().message());
  }
  return 0;
}

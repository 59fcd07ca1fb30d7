// Video envelopes: DecodeEnvelope on arbitrary bytes accepts only envelopes whose copied
// fields match their payload's header, and an accepted one encodes back to the very same
// bytes; the input taken as a frame gets an envelope that decodes to its own fields.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "relay/relay_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sd::relaystream;
  std::span<const uint8_t> in(data, size);
  auto e = DecodeEnvelope(in);
  if (e) {
    SD_CHECK(e->version == 1 && (e->lane == 3 || e->lane == 4), "version 1 on a video lane");
    SD_CHECK(e->payload.size() >= 8 && std::memcmp(e->payload.data(), "NTRS", 4) == 0,
             "the payload is a frame");
    SD_CHECK(e->frameSeq == ((e->payload[4] << 8) | e->payload[5]) && e->codec == e->payload[6] &&
                 e->flags == e->payload[7],
             "the copied fields are the frame's");
    auto back = EncodeEnvelope(*e);
    SD_CHECK(back.has_value() && back->size() == size && std::memcmp(back->data(), data, size) == 0,
             "an accepted envelope encodes to the same bytes");
  } else {
    SD_CHECK(!e.error().message().empty(), "a refused envelope has an error text");
  }

  auto f = EnvelopeForFrame(kLaneQVideoStream, size, in, size * 3);
  if (size < 8) {
    SD_CHECK(!f.has_value(), "a frame needs its header");
    return 0;
  }
  auto enc = EncodeEnvelope(*f);
  const bool magic = std::memcmp(data, "NTRS", 4) == 0;
  SD_CHECK(enc.has_value() == magic, "a frame with its magic always gets an envelope");
  if (!enc) return 0;
  SD_CHECK(enc->size() == kEnvelopeHeaderSize + size, "22 header bytes, then the frame");
  auto d = DecodeEnvelope(*enc);
  SD_CHECK(d.has_value() && d->seq == size && d->pts == size * 3 && d->payload.size() == size,
           "the envelope decodes to its own fields");
  return 0;
}

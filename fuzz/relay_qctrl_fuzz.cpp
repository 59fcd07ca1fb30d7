// The relay's control lane as the device serves it: a stream of arbitrary bytes (the first
// input byte sets the read size, the rest is the stream) through DeviceRouter::HandleStream.
// No crash; the only thing ever written is one hello-ack 00 03 02 01 caps, written exactly
// when the hello completed; and the messages read from the stream are those the in-memory
// parser finds in the same bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "mem_stream.h"
#include "relay/relay_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sd::relaystream;
  if (size == 0) return 0;
  const size_t chunk = (data[0] & 0x0f) + 1;
  const uint8_t caps = (data[0] >> 4) & 0x02;
  const uint8_t* s = data + 1;
  const size_t n = size - 1;
  auto ctx = sd::Context::background();

  auto router = DeviceRouter::New(caps);
  SD_CHECK(router.has_value(), "caps below 4 make a router");
  sd::fuzz::memStream stream(s, n, chunk);
  auto st = (*router)->HandleStream(stream, ctx);
  if (!st) SD_CHECK(!st.error().message().empty(), "a refused stream has an error text");

  const bool hello = (*router)->HelloDone();
  SD_CHECK(hello == (*router)->HelloDoneChan().closed(), "the hello signal follows the flag");
  if (hello) {
    const std::vector<uint8_t> want{0x00, 0x03, 0x02, 0x01, caps};
    SD_CHECK(stream.out == want && stream.writes == 1, "one hello-ack with the device's caps");
    SD_CHECK(n >= 6 && s[0] == kLaneQCtrl, "a hello needs the control lane");
    SD_CHECK((*router)->StreamAllowed() == ((caps & 2) && ((*router)->peerCaps() & 2)),
             "video is allowed when both sides announce it");
  } else {
    SD_CHECK(stream.out.empty(), "nothing is written before a hello");
    SD_CHECK(!(*router)->StreamAllowed(), "no video before a hello");
  }

  // The stream reader and the in-memory parser see the same messages.
  if (n == 0 || s[0] != kLaneQCtrl) return 0;
  sd::fuzz::memStream again(s + 1, n - 1, chunk);
  std::span<const uint8_t> mem(s + 1, n - 1);
  for (;;) {
    auto a = ReadQCtrlMsg(again, ctx);
    auto b = ParseQCtrlMsg(mem);
    SD_CHECK(a.has_value() == b.has_value(), "stream and memory agree on a message");
    if (!a) {
      SD_CHECK(a.error().message() == b.error().message(), "stream and memory fail alike",
               a.error().message() + " / " + b.error().message());
      break;
    }
    SD_CHECK(a->type == b->first.type && a->body == b->first.body, "the same message");
    mem = mem.subspan(b->second);
  }
  return 0;
}

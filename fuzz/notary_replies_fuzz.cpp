// The other notary replies the client reads: key-exchange wire messages, the mailbox's post
// and fetch replies and the open reply. Any text is read without a crash; what is accepted
// keeps the limits (8192-byte messages, 32-byte notary key, positive parameters, a plain
// session id) and a wire message written back reads the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "fuzz_check.h"
#include "notary/keystore.h"
#include "notary/kx.h"
#include "notary/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* type : {"kx1", "kx2", "kx3"}) {
    auto m = sd::kx::decodeWire(text, type);
    if (!m) {
      SD_CHECK(m.error().sameAs(sd::kx::errHandshakeFailed()),
               "wire refusals are the shared error");
      continue;
    }
    SD_CHECK(m->T == type && m->V == 1, "an accepted message has the asked type and version 1");
    auto again = sd::kx::decodeWire(m->encode(), type);
    SD_CHECK(again && again->EphO == m->EphO && again->EphC == m->EphC && again->SigC == m->SigC &&
                 again->ConfirmC == m->ConfirmC && again->SigO == m->SigO &&
                 again->ConfirmO == m->ConfirmO,
             "a wire message written back reads the same", m->encode());
  }

  auto fetched = sd::kx::decodeFetchReply(text);
  if (fetched) {
    for (const auto& r : *fetched) {
      SD_CHECK(r.Body.size() <= sd::kx::kMaxMessage, "relayed messages keep the limit");
    }
  }
  (void)sd::kx::decodePostReply(text);

  auto opened = sd::notarysession::parseOpenReply(text);
  if (opened) {
    SD_CHECK(opened->NotaryPK.size() == 32, "an opened session has a 32-byte notary key");
    SD_CHECK(sd::keystore::validSessionID(opened->SessionID), "an opened session id is plain",
             opened->SessionID);
    SD_CHECK(!opened->NotaryKeyID.empty(), "an opened session names its key");
    SD_CHECK(
        opened->ChunkMaxMs > 0 && opened->ChunkMaxBytes > 0 && opened->AnchorIntervalSeconds > 0,
        "an opened session has positive parameters");
  } else {
    SD_CHECK(opened.error().message().starts_with("session: "), "open refusals name the session",
             opened.error().message());
  }
  return 0;
}

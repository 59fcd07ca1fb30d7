// Session proofs and anchors as the notary's finalize reply carries them: any text is read
// without a crash; an accepted proof's signing bytes are computed or refused without a
// crash, they leave out the anchors and the notary's key and signature, and a proof written
// back as stored reads again to the same proof.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "fuzz_check.h"
#include "notary/formats.h"
#include "notary/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto proof = sd::notary::SessionProof::parse(text);
  if (!proof) return 0;
  auto bytes = sd::notary::ProofSigningBytes(*proof);
  if (!bytes) {
    SD_CHECK(bytes.error().message().starts_with(
                 "notary: invariant violation: signing over invalid hex "),
             "only invalid hex stops the signing bytes", bytes.error().message());
  }
  static const sd::Bytes key(32, 0x5a);
  (void)sd::notarysession::VerifyProofSignature(*proof, key);

  sd::notary::SessionProof bare = *proof;
  bare.AnchorsO.clear();
  bare.AnchorsC.clear();
  bare.NPubKey = "x";
  bare.NSig.clear();
  auto bareBytes = sd::notary::ProofSigningBytes(bare);
  SD_CHECK(bareBytes.has_value() == bytes.has_value() && (!bytes || *bareBytes == *bytes),
           "anchors, notary key and signature are not signed");

  const std::string stored =
      proof->toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto back = sd::notary::SessionProof::parse(stored);
  SD_CHECK(static_cast<bool>(back), "a stored proof reads again", stored);
  const std::string again =
      back->toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  SD_CHECK(again == stored, "a stored proof reads back to the same proof", stored);
  return 0;
}

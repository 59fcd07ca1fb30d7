#pragma once
// The notary session of one recording: opening it (the service assigns the session id and
// names the key that will sign the proof) and finalizing it (the client signs its Merkle
// root and last anchor signature; the service answers with a signed SessionProof).
//
// A proof is accepted only when it is for this session, its notary signature verifies, it
// carries this party's co-signature, and it covers this party's Merkle root and last anchor
// signature and both public keys of the session: a proof of some other recording is never
// stored as ours.
//
// Thread contract: free functions, called from the recorder's tasks; the HttpClient given
// serialises its requests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "notary/formats.h"
#include "platform/http_client.h"

namespace sd::notarysession {

struct Opened {
  std::string SessionID;
  Bytes NotaryPK;
  std::string NotaryKeyID;
  int64_t ChunkMaxMs = 0;
  int64_t ChunkMaxBytes = 0;
  int64_t AnchorIntervalSeconds = 0;
};

// The checks of a 201 reply's body (at most 8192 bytes of it), in their fixed order.
Result<Opened> parseOpenReply(std::string_view body);

Result<Opened> Open(const ContextPtr& ctx, const std::string& baseURL, const std::string& org,
                    std::shared_ptr<HttpClient> client, const Bytes& operatorPK,
                    const Bytes& clientPK);

struct FinalizeRequest {
  std::string SessionID;
  std::string Party;
  Bytes SignKey;  // 64-byte Ed25519 private key of the party's session key
  std::string MerkleRoot;
  std::string LastAnchorSig;
  Bytes NotaryPK;
  // The session's two identity keys: the proof must name them.
  Bytes OperatorPK;
  Bytes ClientPK;
};

Result<notary::SessionProof> Finalize(const ContextPtr& ctx, const std::string& baseURL,
                                      const std::string& org, std::shared_ptr<HttpClient> client,
                                      const FinalizeRequest& req);

// The offline check of a stored proof: the notary signature over the proof's signing bytes
// with the given notary key. False for any field that is not valid hex.
bool VerifyProofSignature(const notary::SessionProof& proof, const Bytes& notaryPK);

}  // namespace sd::notarysession

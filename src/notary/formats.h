#pragma once
// The signed and hashed layouts of the notarised recording (format version 0.4) and the two
// records the notary service returns. Every signature, leaf hash and Merkle root computed
// here must match byte for byte what the notary service and an offline verifier compute, so
// each layout is one deterministic CBOR array whose first element is its domain tag as a
// byte string.
//
// Thread contract: plain values and free functions, safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "notary/crypto.h"

namespace sd::notary {

inline constexpr std::string_view kTagFinal = "sd-notary/0.4/final";
inline constexpr std::string_view kTagProof = "sd-notary/0.4/proof";
inline constexpr std::string_view kTagLeaf = "sd-notary/0.4/leaf";
inline constexpr std::string_view kTagIngestReq = "sd-notary/0.4/ingest-req";

// The notary's receipt for one uploaded chunk.
struct Anchor {
  std::string SessionID;
  std::string Party;
  uint64_t SeqHigh = 0;
  std::string Chain;
  std::string RecvTime;
  uint64_t Monotonic = 0;
  std::string PrevSig;  // hex, may be empty
  std::string Sig;      // hex

  // Reads the JSON object; a member of the wrong type is an error, unknown members are
  // ignored.
  static Result<Anchor> fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
};

// The notary's final statement about a session.
struct SessionProof {
  std::string Version;
  std::string SessionID;
  std::string OrgID;
  std::string OperatorPK;
  std::string ClientPK;
  std::string StartedAt;
  std::string EndedAt;
  std::string MerkleRootO;
  std::string MerkleRootC;
  std::string WitnessedRootO;
  std::string WitnessedRootC;
  std::string LastAnchorSigO;
  std::string LastAnchorSigC;
  std::vector<Anchor> AnchorsO;
  std::vector<Anchor> AnchorsC;
  std::string CosignO;
  std::string CosignC;
  std::string Status;
  std::string NPubKey;
  std::string NKeyID;
  std::string NSig;

  static Result<SessionProof> fromJson(const nlohmann::json& j);
  // Parses JSON text (at most what the caller read) into a proof.
  static Result<SessionProof> parse(std::string_view text);
  // Members in record order; the ones marked "left out when empty" are left out.
  nlohmann::ordered_json toJson() const;
};

// Final layout: [tag, session id, party, Merkle root, last anchor signature].
Result<Bytes> FinalSigningBytes(std::string_view sessionID, std::string_view party,
                                std::string_view merkleRootHex, std::string_view lastAnchorSigHex);
// Proof layout over every signed field of the proof (anchors, NPubKey and NSig are not
// covered). A field that is not valid hex is an error, never a crash.
Result<Bytes> ProofSigningBytes(const SessionProof& p);
// SHA-256 of the leaf layout [tag, session id, party, seq, sealed chunk].
Bytes LeafHash(std::string_view sessionID, std::string_view party, uint64_t seq,
               ByteView sealedChunk);
// Ingest-request layout [tag, session id, operator key, client key, party, seq, leaf hash].
Bytes IngestReqSigningBytes(std::string_view sessionID, std::string_view party, uint64_t seq,
                            ByteView leafHash, ByteView operatorPK, ByteView clientPK);
// RFC 6962 Merkle Tree Hash with SHA-256; empty for no leaves.
Bytes MerkleRoot(const std::vector<Bytes>& leaves);
bool IsHex32(std::string_view text);
// Valid hex of exactly `n` bytes.
bool isHexOf(std::string_view text, size_t n);

}  // namespace sd::notary

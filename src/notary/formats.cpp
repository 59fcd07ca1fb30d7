/*
 * Turns the notary's JSON records into structs and back, and builds the byte layouts that are
 * signed or hashed. Reading goes through small helpers that leave a missing or null member at its
 * default and stop at the first wrong type; whether a record is complete or its signatures hold is
 * not judged here. The layout functions write a CBOR array head and then exactly that many
 * elements, with hex fields decoded to raw bytes first. Field order is therefore part of the
 * format.
 */
#include "notary/formats.h"

#include <fmt/format.h>

#include "base/log_format.h"
#include "notary/cbor.h"

namespace sd::notary {
namespace {

using json = nlohmann::json;

std::unexpected<Error> invalidHex(std::string_view text, const Error& why) {
  return fail(fmt::format("notary: invariant violation: signing over invalid hex {}: {}",
                          goQuoteCut(text), why.message()));
}

// Appends a hex field decoded to a byte string (an empty text gives 0x40).
Status putHex(Bytes& out, std::string_view text) {
  auto b = hexDecode(text);
  if (!b) return invalidHex(text, b.error());
  cbor::putBytes(out, *b);
  return {};
}

// A missing or null member leaves `out` untouched and is an error only when `required` is set. The
// callers here pass false, so an absent text reads as empty.
Status readText(const json& j, const char* key, std::string& out, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return fail(fmt::format("missing member \"{}\"", key));
    return {};
  }
  if (!it->is_string()) return fail(fmt::format("member \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

Status readUint(const json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The JSON parser stores non-negative integers as unsigned, so 7 passes while -7, 7.0 and "7"
  // are refused. An integer above the 64-bit range is parsed as a float and refused too.
  if (!it->is_number_unsigned()) {
    return fail(fmt::format("member \"{}\" is not an unsigned integer", key));
  }
  out = it->get<uint64_t>();
  return {};
}

Status readAnchors(const json& j, const char* key, std::vector<Anchor>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(fmt::format("member \"{}\" is not an array", key));
  for (const auto& a : *it) {
    auto anchor = Anchor::fromJson(a);
    // The key goes in front of the anchor's own error, so the text tells which list was bad.
    // Anchors read before it stay in `out`, but the caller drops the whole proof on error.
    if (!anchor) return fail(Error::wrap(key, anchor.error()));
    out.push_back(std::move(*anchor));
  }
  return {};
}

void putOmitEmpty(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Needs at least one leaf; MerkleRoot answers the empty list itself. With two or more, both halves
// are non-empty and smaller than `d`, so the recursion ends at single leaves.
Bytes merkle(std::span<const Bytes> d) {
  Bytes buf;
  if (d.size() == 1) {
    // The 0x00 here and the 0x01 below keep leaves and inner nodes apart: without them, two child
    // hashes joined together could pass as the content of one leaf with the same hash.
    buf.push_back(0x00);
    buf.insert(buf.end(), d[0].begin(), d[0].end());
    return sha256(buf);
  }
  // k becomes the largest power of two below the leaf count: 5 leaves split into 4 + 1, 6 into 4 +
  // 2, and 4 into 2 + 2, because the loop stops once 2 * k reaches the count. An odd last leaf is
  // carried up, not paired with itself.
  size_t k = 1;
  while (2 * k < d.size()) k *= 2;
  Bytes left = merkle(d.subspan(0, k));
  Bytes right = merkle(d.subspan(k));
  buf.push_back(0x01);
  buf.insert(buf.end(), left.begin(), left.end());
  buf.insert(buf.end(), right.begin(), right.end());
  return sha256(buf);
}

}  // namespace

// An empty object gives an anchor with default values, not an error; only a non-object or a member
// of the wrong type fails.
Result<Anchor> Anchor::fromJson(const json& j) {
  if (!j.is_object()) return fail("anchor is not a JSON object");
  Anchor a;
  Status st;
  if (st = readText(j, "session_id", a.SessionID, false); !st) return fail(st.error());
  if (st = readText(j, "party", a.Party, false); !st) return fail(st.error());
  if (st = readUint(j, "seq_high", a.SeqHigh); !st) return fail(st.error());
  if (st = readText(j, "chain", a.Chain, false); !st) return fail(st.error());
  if (st = readText(j, "recv_time", a.RecvTime, false); !st) return fail(st.error());
  if (st = readUint(j, "monotonic", a.Monotonic); !st) return fail(st.error());
  if (st = readText(j, "prev_sig", a.PrevSig, false); !st) return fail(st.error());
  if (st = readText(j, "sig", a.Sig, false); !st) return fail(st.error());
  return a;
}

nlohmann::ordered_json Anchor::toJson() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["party"] = Party;
  j["seq_high"] = SeqHigh;
  j["chain"] = Chain;
  j["recv_time"] = RecvTime;
  j["monotonic"] = Monotonic;
  putOmitEmpty(j, "prev_sig", PrevSig);
  j["sig"] = Sig;
  return j;
}

Result<SessionProof> SessionProof::fromJson(const json& j) {
  if (!j.is_object()) return fail("proof is not a JSON object");
  SessionProof p;
  // Pairs each JSON key with the field it fills. The pointers lead into the local `p`, so the
  // table must not outlive it.
  const std::pair<const char*, std::string*> texts[] = {
      {"version", &p.Version},
      {"session_id", &p.SessionID},
      {"org_id", &p.OrgID},
      {"operator_pk", &p.OperatorPK},
      {"client_pk", &p.ClientPK},
      {"started_at", &p.StartedAt},
      {"ended_at", &p.EndedAt},
      {"merkle_root_o", &p.MerkleRootO},
      {"merkle_root_c", &p.MerkleRootC},
      {"witnessed_root_o", &p.WitnessedRootO},
      {"witnessed_root_c", &p.WitnessedRootC},
      {"last_anchor_sig_o", &p.LastAnchorSigO},
      {"last_anchor_sig_c", &p.LastAnchorSigC},
      {"cosign_o", &p.CosignO},
      {"cosign_c", &p.CosignC},
      {"status", &p.Status},
      {"n_pubkey", &p.NPubKey},
      {"n_key_id", &p.NKeyID},
      {"n_sig", &p.NSig},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = readText(j, key, *field, false); !st) return fail(st.error());
  }
  if (auto st = readAnchors(j, "anchors_o", p.AnchorsO); !st) return fail(st.error());
  if (auto st = readAnchors(j, "anchors_c", p.AnchorsC); !st) return fail(st.error());
  return p;
}

Result<SessionProof> SessionProof::parse(std::string_view text) {
  // The last argument turns exceptions off; malformed text then comes back as a discarded value,
  // which is tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return fromJson(j);
}

nlohmann::ordered_json SessionProof::toJson() const {
  nlohmann::ordered_json j;
  j["version"] = Version;
  j["session_id"] = SessionID;
  j["org_id"] = OrgID;
  j["operator_pk"] = OperatorPK;
  j["client_pk"] = ClientPK;
  j["started_at"] = StartedAt;
  putOmitEmpty(j, "ended_at", EndedAt);
  putOmitEmpty(j, "merkle_root_o", MerkleRootO);
  putOmitEmpty(j, "merkle_root_c", MerkleRootC);
  putOmitEmpty(j, "witnessed_root_o", WitnessedRootO);
  putOmitEmpty(j, "witnessed_root_c", WitnessedRootC);
  putOmitEmpty(j, "last_anchor_sig_o", LastAnchorSigO);
  putOmitEmpty(j, "last_anchor_sig_c", LastAnchorSigC);
  auto list = [](const std::vector<Anchor>& as) {
    // Created as an array explicitly, so a proof without anchors writes [] and not null.
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : as) a.push_back(x.toJson());
    return a;
  };
  j["anchors_o"] = list(AnchorsO);
  j["anchors_c"] = list(AnchorsC);
  putOmitEmpty(j, "cosign_o", CosignO);
  putOmitEmpty(j, "cosign_c", CosignC);
  j["status"] = Status;
  j["n_pubkey"] = NPubKey;
  j["n_key_id"] = NKeyID;
  j["n_sig"] = NSig;
  return j;
}

Result<Bytes> FinalSigningBytes(std::string_view sessionID, std::string_view party,
                                std::string_view merkleRootHex, std::string_view lastAnchorSigHex) {
  Bytes out;
  cbor::putArrayHead(out, 5);
  cbor::putBytes(out, asBytes(kTagFinal));
  cbor::putText(out, sessionID);
  cbor::putText(out, party);
  if (auto st = putHex(out, merkleRootHex); !st) return fail(st.error());
  if (auto st = putHex(out, lastAnchorSigHex); !st) return fail(st.error());
  return out;
}

Result<Bytes> ProofSigningBytes(const SessionProof& p) {
  Bytes out;
  // The head must match the elements appended below: 1 tag, 3 texts, 2 keys, 2 times, 8 roots and
  // signatures, and 2 closing texts make 18. Adding a field means raising this number.
  cbor::putArrayHead(out, 18);
  cbor::putBytes(out, asBytes(kTagProof));
  cbor::putText(out, p.Version);
  cbor::putText(out, p.SessionID);
  cbor::putText(out, p.OrgID);
  for (const std::string* h : {&p.OperatorPK, &p.ClientPK}) {
    if (auto st = putHex(out, *h); !st) return fail(st.error());
  }
  cbor::putText(out, p.StartedAt);
  cbor::putText(out, p.EndedAt);
  // An optional field that is empty still goes in as an empty byte string, so the count stays 18
  // and no later element shifts. The cosignatures follow the anchor signatures directly, unlike in
  // toJson, where the anchor lists stand between them.
  for (const std::string* h : {&p.MerkleRootO, &p.MerkleRootC, &p.WitnessedRootO, &p.WitnessedRootC,
                               &p.LastAnchorSigO, &p.LastAnchorSigC, &p.CosignO, &p.CosignC}) {
    if (auto st = putHex(out, *h); !st) return fail(st.error());
  }
  cbor::putText(out, p.Status);
  cbor::putText(out, p.NKeyID);
  return out;
}

// Session, party and seq are hashed together with the chunk, so the same sealed bytes at another
// position give another leaf hash.
Bytes LeafHash(std::string_view sessionID, std::string_view party, uint64_t seq,
               ByteView sealedChunk) {
  Bytes out;
  cbor::putArrayHead(out, 5);
  cbor::putBytes(out, asBytes(kTagLeaf));
  cbor::putText(out, sessionID);
  cbor::putText(out, party);
  cbor::putUint(out, seq);
  cbor::putBytes(out, sealedChunk);
  return sha256(out);
}

// The keys and the leaf hash arrive as raw bytes, so there is no hex to decode and no error to
// return. The element order differs from the parameter order: both keys come before the party.
Bytes IngestReqSigningBytes(std::string_view sessionID, std::string_view party, uint64_t seq,
                            ByteView leafHash, ByteView operatorPK, ByteView clientPK) {
  Bytes out;
  cbor::putArrayHead(out, 7);
  cbor::putBytes(out, asBytes(kTagIngestReq));
  cbor::putText(out, sessionID);
  cbor::putBytes(out, operatorPK);
  cbor::putBytes(out, clientPK);
  cbor::putText(out, party);
  cbor::putUint(out, seq);
  cbor::putBytes(out, leafHash);
  return out;
}

Bytes MerkleRoot(const std::vector<Bytes>& leaves) {
  if (leaves.empty()) return {};
  // Each entry is hashed once more with the leaf prefix, so a single leaf's root is not the leaf
  // itself.
  return merkle(leaves);
}

bool isHexOf(std::string_view text, size_t n) {
  // Two characters per byte: n = 32 needs 64 characters. Text of another length is turned away
  // without decoding it.
  if (text.size() != 2 * n) return false;
  return hexDecode(text).has_value();
}

bool IsHex32(std::string_view text) {
  return isHexOf(text, 32);
}

}  // namespace sd::notary

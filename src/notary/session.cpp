/*
 * Opens a notary session over HTTP and later trades a party's signed result for a proof. Open
 * posts the two public keys and passes the reply to parseOpenReply, which decodes it first and
 * then rejects what is missing or out of range. Finalize validates its request, signs it, posts it
 * and returns the proof only after comparing it with the request. No state is kept here between
 * the two calls, so the caller must carry the session id and notary key from Opened into
 * FinalizeRequest.
 */
#include "notary/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "notary/crypto.h"
#include "notary/keystore.h"
#include "notary/notary_http.h"

namespace sd::notarysession {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Invalid UTF-8 in a string is replaced with U+FFFD; with the default handler dump would throw.
// The indent of -1 gives one compact line, and ordered_json keeps keys in the order they were
// inserted.
std::string dumpJSON(const ojson& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON integer that is positive (fits in int64).
bool positiveInt(const json& j, int64_t& out) {
  // The parser stores non-negative integers as unsigned, so this branch must reject values above
  // INT64_MAX before the cast: 9223372036854775808 returns false instead of turning negative.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v == 0 || v > uint64_t(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return out > 0;
  }
  return false;
}

// Fills o and separates two kinds of trouble: a value of the wrong type fails at once, while an
// absent, null or non-positive number only clears paramsOK. With max_ms of "5" the call fails;
// with max_ms of 0 it can still succeed but leaves paramsOK false. Missing texts stay empty for
// parseOpenReply to refuse.
Status decodeOpenReply(std::string_view body, Opened& o, bool& paramsOK) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  if (!j.is_object()) return fail("reply is not a JSON object");
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  std::string npub;
  if (auto st = text("session_id", o.SessionID); !st) return st;
  if (auto st = text("n_pubkey", npub); !st) return st;
  if (auto st = text("n_key_id", o.NotaryKeyID); !st) return st;
  paramsOK = true;
  auto number = [&](const json& parent, const char* key, int64_t& out) -> Status {
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) {
      paramsOK = false;
      return {};
    }
    if (!it->is_number_integer()) return fail(fmt::format("\"{}\" is not an integer", key));
    if (!positiveInt(*it, out)) paramsOK = false;
    return {};
  };
  auto cp = j.find("chunk_params");
  if (cp != j.end() && !cp->is_null()) {
    if (!cp->is_object()) return fail("\"chunk_params\" is not an object");
    if (auto st = number(*cp, "max_ms", o.ChunkMaxMs); !st) return st;
    if (auto st = number(*cp, "max_bytes", o.ChunkMaxBytes); !st) return st;
  } else {
    paramsOK = false;
  }
  if (auto st = number(j, "anchor_interval_seconds", o.AnchorIntervalSeconds); !st) return st;
  // A malformed key leaves NotaryPK empty, which parseOpenReply then refuses by its size. The
  // length and hex test comes first because the decoded result is dereferenced unchecked.
  if (notary::isHexOf(npub, 32)) o.NotaryPK = *hexDecode(npub);
  return {};
}

// Compares decoded bytes, so upper- and lower-case hex of one value are equal; text that does not
// decode is unequal.
bool sameHexBytes(const std::string& hexText, const Bytes& want) {
  auto b = hexDecode(hexText);
  return b && notary::ctEqual(*b, want);
}

}  // namespace

Result<Opened> parseOpenReply(std::string_view body) {
  Opened o;
  bool paramsOK = false;
  if (auto st = decodeOpenReply(body, o, paramsOK); !st) {
    return fail(Error::wrap("session: decode response", st.error()));
  }
  if (o.SessionID.empty()) return fail("session: response carries no session id");
  // The id names files and folders of the recording (key store, spool): only the plain
  // characters of a session id are taken from the service.
  if (!keystore::validSessionID(o.SessionID)) {
    return fail("session: response carries an invalid session id");
  }
  if (o.NotaryPK.size() != 32)
    return fail("session: response carries an invalid notary public key");
  if (o.NotaryKeyID.empty()) return fail("session: response carries no notary key id");
  // Reported last, so a reply that also lacks an id or key gets that error first.
  if (!paramsOK) return fail("session: response carries non-positive chunk or anchor parameters");
  return o;
}

Result<Opened> Open(const ContextPtr& ctx, const std::string& baseURL, const std::string& org,
                    std::shared_ptr<HttpClient> client, const Bytes& operatorPK,
                    const Bytes& clientPK) {
  if (baseURL.empty()) return fail("session: BaseURL is required");
  if (org.empty()) return fail("session: Org is required");
  if (operatorPK.size() != 32 || clientPK.size() != 32) {
    return fail("session: operator and client public keys must be 32-byte Ed25519 keys");
  }
  auto url = notary::joinURL(baseURL, "/diag/api/notary/session");
  if (!url) return fail(Error::wrap("session: invalid base url", url.error()));
  ojson body;
  body["client_pk"] = hexEncode(clientPK);
  body["operator_pk"] = hexEncode(operatorPK);
  auto http = notary::clientOrNew(std::move(client));
  auto resp = notary::notaryDo(*http, ctx, {"POST", *url, org, dumpJSON(body), 8192});
  if (!resp) return fail(Error::wrap("session: open", resp.error()));
  // Only 201 counts as opened; even a 200 is refused without its body being parsed.
  if (resp->status != 201) return fail(fmt::format("session: open refused: HTTP {}", resp->status));
  return parseOpenReply(resp->body);
}

// The signed bytes are rebuilt from the proof's own fields. A true result therefore shows that the
// holder of the notary key signed this proof, not that it belongs to a given session; Finalize
// compares that separately.
bool VerifyProofSignature(const notary::SessionProof& proof, const Bytes& notaryPK) {
  auto sig = hexDecode(proof.NSig);
  if (!sig || sig->size() != 64) return false;
  auto bytes = notary::ProofSigningBytes(proof);
  if (!bytes) return false;
  return notary::ed25519Verify(notaryPK, *bytes, *sig);
}

Result<notary::SessionProof> Finalize(const ContextPtr& ctx, const std::string& baseURL,
                                      const std::string& org, std::shared_ptr<HttpClient> client,
                                      const FinalizeRequest& req) {
  if (baseURL.empty()) return fail("finalize: BaseURL is required");
  if (org.empty()) return fail("finalize: Org is required");
  if (req.SessionID.empty()) return fail("finalize: SessionID is required");
  if (req.Party != "O" && req.Party != "C") return fail("finalize: party must be O or C");
  if (req.SignKey.size() != 64) {
    return fail("finalize: SignKey must be a 64-byte Ed25519 private key");
  }
  // The root is decoded again near the end and dereferenced without a test, so this check must
  // stay ahead of it.
  if (!notary::IsHex32(req.MerkleRoot)) return fail("finalize: MerkleRoot must be hex(32 bytes)");
  if (!req.LastAnchorSig.empty() && !notary::isHexOf(req.LastAnchorSig, 64)) {
    return fail("finalize: LastAnchorSig must be hex(64 bytes) or empty");
  }
  if (req.NotaryPK.size() != 32) return fail("finalize: NotaryPK must be a 32-byte Ed25519 key");
  if (req.OperatorPK.size() != 32 || req.ClientPK.size() != 32) {
    return fail("finalize: OperatorPK and ClientPK must be 32-byte Ed25519 keys");
  }
  auto url = notary::joinURL(baseURL, "/diag/api/notary/finalize");
  if (!url) return fail(Error::wrap("finalize: invalid base url", url.error()));

  auto signing =
      notary::FinalSigningBytes(req.SessionID, req.Party, req.MerkleRoot, req.LastAnchorSig);
  if (!signing) return fail(signing.error());
  auto sig = notary::ed25519Sign(req.SignKey, *signing);
  if (!sig) return fail(Error::wrap("finalize: sign", sig.error()));
  // Kept as text because it is both sent as "sig" and later compared with the co-signature in the
  // proof, letter case included.
  const std::string sigHex = hexEncode(*sig);

  ojson body;
  body["last_anchor_sig"] = req.LastAnchorSig;
  body["merkle_root"] = req.MerkleRoot;
  body["party"] = req.Party;
  body["session_id"] = req.SessionID;
  body["sig"] = sigHex;
  auto http = notary::clientOrNew(std::move(client));
  // The reply may be up to 64 << 20 = 67108864 bytes, against 8192 when opening.
  auto resp = notary::notaryDo(*http, ctx, {"POST", *url, org, dumpJSON(body), 64 << 20});
  if (!resp) return fail(Error::wrap("finalize: post", resp.error()));
  if (resp->status != 200) return fail(fmt::format("finalize: refused: HTTP {}", resp->status));
  auto proof = notary::SessionProof::parse(resp->body);
  if (!proof) return fail(Error::wrap("finalize: decode proof", proof.error()));
  if (proof->SessionID != req.SessionID) return fail("finalize: proof is for a different session");
  if (!VerifyProofSignature(*proof, req.NotaryPK)) {
    return fail("finalize: proof notary signature is invalid");
  }
  // Party was limited to O or C above, so false here means O. Party C is checked against CosignC,
  // MerkleRootC and LastAnchorSigC, party O against the matching O fields.
  const bool isClient = req.Party == "C";
  if ((isClient ? proof->CosignC : proof->CosignO) != sigHex) {
    return fail("finalize: proof does not carry this party's co-signature");
  }
  // The proof must be about what we finalized: our root, our last anchor and our keys.
  const std::string& root = isClient ? proof->MerkleRootC : proof->MerkleRootO;
  const std::string& last = isClient ? proof->LastAnchorSigC : proof->LastAnchorSigO;
  const bool covers = sameHexBytes(root, *hexDecode(req.MerkleRoot)) &&
                      sameHexBytes(last, *hexDecode(req.LastAnchorSig)) &&
                      sameHexBytes(proof->OperatorPK, req.OperatorPK) &&
                      sameHexBytes(proof->ClientPK, req.ClientPK);
  if (!covers) return fail("finalize: proof does not cover this party's recording");
  return proof;
}

}  // namespace sd::notarysession

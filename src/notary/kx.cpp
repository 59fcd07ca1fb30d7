/*
 * Runs the client side of a key agreement over a polled HTTP mailbox. RunClient waits for kx1,
 * lets Client answer it with kx2, waits for kx3 and returns the derived keys. Client holds the
 * secrets and a stage that lets each step run once and in order, while Mailbox carries message
 * bytes without interpreting them. A WireMsg is JSON that travels Base64-coded inside the
 * mailbox's own JSON. Malformed wire messages and failed peer checks share one error, so the text
 * does not tell which check failed.
 */
#include "notary/kx.h"

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log_format.h"
#include "notary/notary_http.h"

namespace sd::kx {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Invalid UTF-8 in a string is written as the replacement character; by default dump would throw.
std::string dumpJSON(const ojson& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::unexpected<Error> handshakeFailed() {
  return fail(errHandshakeFailed());
}

}  // namespace

const Error& errHandshakeFailed() {
  static const Error e("kx: handshake verification failed");
  return e;
}

// waitFor recognises this error and stops polling on it, so Fetch must return it unwrapped.
const Error& errSessionNotFound() {
  static const Error e("kx: mailbox session not found");
  return e;
}

Status checkConfig(const Config& cfg, std::string_view party) {
  if (cfg.SessionID.empty()) return fail("kx: session id is required");
  if (cfg.OperatorPK.size() != 32 || cfg.ClientPK.size() != 32) {
    return fail("kx: both pinned identity keys are required");
  }
  if (cfg.IdentityPriv.size() != 64) return fail("kx: identity private key is required");
  const Bytes& pinned = party == "O" ? cfg.OperatorPK : cfg.ClientPK;
  // The second half of the private key is its public key. The size check above has to come first,
  // or subspan(32) could reach past the end.
  if (!notary::ctEqual(notary::ByteView(cfg.IdentityPriv).subspan(32), pinned)) {
    return fail(fmt::format("kx: identity private key does not match the pinned {} key", party));
  }
  return {};
}

Result<std::unique_ptr<Client>> NewClient(Config cfg) {
  // 0 selects the default suite. It is replaced before the config is stored, so the transcript and
  // the result carry the real id.
  if (cfg.SuiteID == 0) cfg.SuiteID = media::kSuiteID;
  if (auto st = checkConfig(cfg, "C"); !st) return fail(st.error());
  auto eph = notary::x25519Generate(cfg.Rand);
  if (!eph) return fail(Error::wrap("kx: generate ephemeral key", eph.error()));
  std::unique_ptr<Client> c(new Client());
  c->cfg_ = std::move(cfg);
  c->eph_ = std::move(*eph);
  return c;
}

// Erases the ephemeral private key and the derived keys. sizeof covers only bytes held inside ks_,
// so a member keeping its data on the heap would not be erased by this.
Client::~Client() {
  OPENSSL_cleanse(eph_.priv.data(), eph_.priv.size());
  OPENSSL_cleanse(&ks_, sizeof ks_);
}

Result<Message2> Client::ProcessMessage1(const Bytes& ephO) {
  // Stage 0 expects message 1, stage 1 expects message 3, and 2 means finished or failed. Stage 1
  // is set only after the last step has succeeded, so a client that failed midway refuses message
  // 3.
  if (stage_ != 0) return fail("kx: client handshake out of order");
  stage_ = 2;  // any failure below is final
  media::Transcript t{cfg_.SessionID, cfg_.SuiteID, cfg_.OperatorPK, cfg_.ClientPK, ephO, eph_.pub};
  if (!t.Validate()) return handshakeFailed();
  auto th = t.Hash();
  if (!th) return handshakeFailed();
  // Key derivation, our signature and the later check of the operator's signature all use this one
  // hash, so they refer to the same transcript.
  th_ = *th;
  // Also refuses an ephemeral key of the wrong length or a low-order point.
  auto shared = notary::x25519(eph_.priv, ephO);
  if (!shared) return handshakeFailed();
  media::Keys ks;
  auto derived = media::DeriveKeys(*shared, th_, ks);
  // Wiped before the result is looked at, so the shared secret is erased on failure too.
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!derived) return handshakeFailed();
  ks_ = ks;
  OPENSSL_cleanse(&ks, sizeof ks);
  hasKeys_ = true;
  auto sig = media::SignTranscript(cfg_.IdentityPriv, "C", th_);
  // Signing depends on our own key, not on the peer, so its error is passed on as it is.
  if (!sig) return fail(sig.error());
  stage_ = 1;
  return Message2{eph_.pub, std::move(*sig), Bytes(ks_.ConfirmC.begin(), ks_.ConfirmC.end())};
}

Result<HandshakeResult> Client::ProcessMessage3(const Bytes& sigO, const Bytes& confirmO) {
  if (stage_ != 1) return fail("kx: client handshake out of order");
  stage_ = 2;
  // Both checks run before either result is used, and a failure of one looks the same as a failure
  // of the other. The signature ties the operator's pinned key to the transcript; the confirmation
  // value shows that the peer derived the same keys.
  const bool sigOK = media::VerifyTranscriptSig(cfg_.OperatorPK, "O", sigO, th_);
  const bool confirmOK = hasKeys_ && notary::ctEqual(confirmO, ks_.ConfirmO);
  if (!sigOK || !confirmOK) return handshakeFailed();
  return HandshakeResult{ks_, th_, cfg_.SuiteID};
}

std::string WireMsg::encode() const {
  ojson j;
  j["v"] = V;
  j["t"] = T;
  const std::pair<const char*, const Bytes*> fields[] = {
      {"eph_o", &EphO},         {"eph_c", &EphC}, {"sig_c", &SigC},
      {"confirm_c", &ConfirmC}, {"sig_o", &SigO}, {"confirm_o", &ConfirmO}};
  // Unset fields are left out, so the kx2 built by RunClient carries eph_c, sig_c and confirm_c
  // beside "v" and "t".
  for (const auto& [key, b] : fields) {
    if (!b->empty()) j[key] = base64Encode(*b);
  }
  return dumpJSON(j);
}

// Checks version, type and encoding, but not which fields are present: a missing one stays empty
// and is left to the handshake step. A kx1 without eph_o, for example, fails in ProcessMessage1 at
// the latest when x25519 refuses a key that is not 32 bytes.
Result<WireMsg> decodeWire(std::string_view body, std::string_view expectedType) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return handshakeFailed();
  WireMsg m;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return handshakeFailed();
  auto t = j.find("t");
  if (t == j.end() || !t->is_string() || t->get<std::string>() != expectedType) {
    return handshakeFailed();
  }
  m.T = t->get<std::string>();
  std::pair<const char*, Bytes*> fields[] = {{"eph_o", &m.EphO}, {"eph_c", &m.EphC},
                                             {"sig_c", &m.SigC}, {"confirm_c", &m.ConfirmC},
                                             {"sig_o", &m.SigO}, {"confirm_o", &m.ConfirmO}};
  for (auto& [key, b] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return handshakeFailed();
    auto raw = base64Decode(it->get<std::string>());
    if (!raw) return handshakeFailed();
    *b = std::move(*raw);
  }
  return m;
}

Result<uint64_t> decodePostReply(std::string_view body) {
  // Only the first 4096 bytes of the reply are read.
  std::string_view text(body);
  // An object that runs past the cut is incomplete and fails to parse; whatever follows the first
  // 4096 bytes is ignored.
  text = text.substr(0, 4096);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(Error::wrap("kx: mailbox post response", Error("invalid JSON object")));
  }
  auto seq = j.find("seq");
  if (seq == j.end() || !seq->is_number_unsigned()) {
    return fail(
        Error::wrap("kx: mailbox post response", Error("\"seq\" is not an unsigned integer")));
  }
  return seq->get<uint64_t>();
}

// All or nothing: one malformed message fails the whole reply. A missing or null "messages" gives
// an empty list, which waitFor takes as nothing there yet.
Result<std::vector<Relayed>> decodeFetchReply(std::string_view body) {
  auto bad = [](std::string why) {
    return fail(Error::wrap("kx: mailbox fetch response", Error(std::move(why))));
  };
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("invalid JSON object");
  std::vector<Relayed> out;
  auto msgs = j.find("messages");
  if (msgs == j.end() || msgs->is_null()) return out;
  if (!msgs->is_array()) return bad("\"messages\" is not an array");
  for (const auto& m : *msgs) {
    if (!m.is_object()) return bad("a message is not an object");
    Relayed r;
    // Absent members keep their defaults. A message without a body comes through empty and is
    // refused later by decodeWire.
    if (auto s = m.find("seq"); s != m.end() && !s->is_null()) {
      if (!s->is_number_unsigned()) return bad("\"seq\" is not an unsigned integer");
      r.Seq = s->get<uint64_t>();
    }
    if (auto f = m.find("from"); f != m.end() && !f->is_null()) {
      if (!f->is_string()) return bad("\"from\" is not a string");
      r.From = f->get<std::string>();
    }
    if (auto b = m.find("message"); b != m.end() && !b->is_null()) {
      if (!b->is_string()) return bad("\"message\" is not a string");
      auto raw = base64Decode(b->get<std::string>());
      if (!raw) return bad(raw.error().message());
      r.Body = std::move(*raw);
    }
    // The limit applies to the decoded bytes, as in Post, not to the longer Base64 text.
    if (r.Body.size() > kMaxMessage) {
      return fail(fmt::format("kx: mailbox message exceeds {} bytes", kMaxMessage));
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<Mailbox> NewMailbox(MailboxConfig cfg) {
  if (cfg.BaseURL.empty()) return fail("kx: mailbox BaseURL is required");
  if (cfg.Org.empty()) return fail("kx: mailbox Org is required");
  if (cfg.SessionID.empty()) return fail("kx: mailbox SessionID is required");
  if (cfg.Party != "O" && cfg.Party != "C") return fail("kx: mailbox Party must be \"O\" or \"C\"");
  auto url = notary::joinURL(cfg.BaseURL, "/diag/api/notary/kx");
  if (!url) return fail(Error::wrap("kx: invalid mailbox base url", url.error()));
  Mailbox mb;
  mb.endpoint_ = *url;
  // Taken from cfg before the next line moves it away.
  mb.http_ = notary::clientOrNew(cfg.HTTPClient);
  mb.cfg_ = std::move(cfg);
  return mb;
}

std::chrono::milliseconds Mailbox::pollInterval() const {
  // Zero or a negative interval counts as one second, so waitFor does not poll without a pause.
  return cfg_.PollInterval.count() > 0 ? cfg_.PollInterval : std::chrono::milliseconds(1000);
}

Result<uint64_t> Mailbox::Post(const ContextPtr& ctx, const Bytes& message) {
  if (message.empty() || message.size() > kMaxMessage) {
    return fail(fmt::format("kx: mailbox message must be 1..{} bytes", kMaxMessage));
  }
  ojson body;
  body["from"] = cfg_.Party;
  body["message"] = base64Encode(message);
  body["session_id"] = cfg_.SessionID;
  auto resp = notary::notaryDo(*http_, ctx, {"POST", endpoint_, cfg_.Org, dumpJSON(body), 8192});
  if (!resp) return fail(Error::wrap("kx: mailbox post", resp.error()));
  if (resp->status == 404) return fail(errSessionNotFound());
  if (resp->status != 200) {
    return fail(fmt::format("kx: mailbox post refused: HTTP {}", resp->status));
  }
  return decodePostReply(resp->body);
}

Result<std::vector<Relayed>> Mailbox::Fetch(const ContextPtr& ctx, uint64_t after) {
  const std::string url = endpoint_ + "?after=" + std::to_string(after) +
                          "&party=" + notary::queryEscape(cfg_.Party) +
                          "&session_id=" + notary::queryEscape(cfg_.SessionID);
  auto resp = notary::notaryDo(*http_, ctx, {"GET", url, cfg_.Org, "", 1 << 20});
  if (!resp) return fail(Error::wrap("kx: mailbox fetch", resp.error()));
  // Kept apart from other statuses: waitFor gives up on a missing session, but counts a 500, say,
  // as a failed poll and tries again.
  if (resp->status == 404) return fail(errSessionNotFound());
  if (resp->status != 200) {
    return fail(fmt::format("kx: mailbox fetch refused: HTTP {}", resp->status));
  }
  return decodeFetchReply(resp->body);
}

namespace {

struct Awaited {
  uint64_t seq = 0;
  WireMsg msg;
};

// Polls until a message arrives, the mailbox reports no such session, or the context ends. The
// returned seq lets the caller ask for what comes after this message.
Result<Awaited> waitFor(const ContextPtr& ctx, Mailbox& mb, std::string_view type, uint64_t after) {
  int failedPolls = 0;
  const auto interval = mb.pollInterval();
  auto next = Clock::now();
  while (!ctx->done()) {
    auto got = mb.Fetch(ctx, after);
    if (!got) {
      if (got.error().is(errSessionNotFound())) return fail(got.error());
      // A poll cut short by the end of the wait is not a failed poll.
      if (!ctx->done()) ++failedPolls;
    } else if (!got->empty()) {
      // Only the first message counts. If it is of another type or malformed, the wait ends with
      // an error; it is not skipped in favour of a later one.
      const Relayed& first = got->front();
      auto msg = decodeWire(toString(first.Body), type);
      if (!msg) return fail(msg.error());
      return Awaited{first.Seq, std::move(*msg)};
    }
    // Advances from the planned time, not from the end of the fetch: with a 1000 ms interval and a
    // 300 ms fetch, 700 ms of waiting remain. After a 2500 ms fetch the planned time is past and
    // is moved to now, so missed polls are not made up in a burst.
    next += interval;
    if (next < Clock::now()) next = Clock::now();
    ctx->waitUntil(next);
  }
  const Error cause = ctx->err().value_or(errCanceled());
  if (failedPolls > 0) {
    // The cause is kept inside the error, so a caller can still test for it, and the count hints
    // that the mailbox was failing rather than silent.
    return fail(Error(
        fmt::format("kx: waiting for {}: {} ({} failed polls)", type, cause.message(), failedPolls),
        cause));
  }
  return fail(Error(fmt::format("kx: waiting for {}: {}", type, cause.message()), cause));
}

}  // namespace

Result<HandshakeResult> RunClient(const ContextPtr& ctx, Mailbox& mb, const std::string& sessionID,
                                  uint64_t suiteID, const Bytes& identityPriv,
                                  const Bytes& operatorPK, const Bytes& clientPK,
                                  notary::RandomSource rand) {
  if (mb.config().Party != "C") return fail("kx: RunClient needs a mailbox with Party \"C\"");
  // waitFor dereferences the context, so a null one is replaced by the background context.
  const ContextPtr run = ctx ? ctx : Context::background();
  // Created before the first poll, so a wrong key or empty session id fails without waiting for
  // the operator.
  auto client =
      NewClient(Config{sessionID, suiteID, identityPriv, operatorPK, clientPK, std::move(rand)});
  if (!client) return fail(client.error());
  auto m1 = waitFor(run, mb, "kx1", 0);
  if (!m1) return fail(m1.error());
  auto m2 = (*client)->ProcessMessage1(m1->msg.EphO);
  if (!m2) return fail(m2.error());
  WireMsg kx2;
  kx2.T = "kx2";
  kx2.EphC = m2->EphC;
  kx2.SigC = m2->SigC;
  kx2.ConfirmC = m2->ConfirmC;
  auto posted = mb.Post(run, toBytes(kx2.encode()));
  if (!posted) return fail(posted.error());
  // Continues after kx1's own number; the one returned by Post is not used.
  auto m3 = waitFor(run, mb, "kx3", m1->seq);
  if (!m3) return fail(m3.error());
  // The result holds its own copy of the keys; the client and its secrets are wiped when this
  // function returns.
  return (*client)->ProcessMessage3(m3->msg.SigO, m3->msg.ConfirmO);
}

}  // namespace sd::kx

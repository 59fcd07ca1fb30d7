#pragma once
// The client's side of the key exchange with the operator, relayed through the notary
// service's mailbox: three messages (kx1 from the operator with its ephemeral X25519 key,
// kx2 from us with ours, our transcript signature and confirmation, kx3 from the operator
// with its signature and confirmation). The result is the four stream keys, which the
// notary never learns.
//
// Every verification failure is the one shared error errHandshakeFailed(), compared by
// identity; a 404 from the mailbox is errSessionNotFound().
//
// Thread contract: a Client and a Mailbox belong to the one task that runs the exchange.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "notary/crypto.h"
#include "notary/media.h"
#include "platform/http_client.h"

namespace sd::kx {

const Error& errHandshakeFailed();  // "kx: handshake verification failed"
const Error& errSessionNotFound();  // "kx: mailbox session not found"

inline constexpr size_t kMaxMessage = 8192;

struct Config {
  std::string SessionID;
  uint64_t SuiteID = 0;  // 0 means 1
  Bytes IdentityPriv;    // 64 bytes
  Bytes OperatorPK;      // 32 bytes
  Bytes ClientPK;        // 32 bytes
  notary::RandomSource Rand;
};

// The configuration rules, for either party ("C" checks the private key against ClientPK,
// "O" against OperatorPK).
Status checkConfig(const Config& cfg, std::string_view party);

// What the exchange gives (named so as not to hide sd::Result).
struct HandshakeResult {
  media::Keys Keys;
  Bytes TranscriptHash;
  uint64_t SuiteID = 1;
};

struct Message2 {
  Bytes EphC, SigC, ConfirmC;
};

class Client {
 public:
  Result<Message2> ProcessMessage1(const Bytes& ephO);
  Result<HandshakeResult> ProcessMessage3(const Bytes& sigO, const Bytes& confirmO);
  ~Client();

 private:
  friend Result<std::unique_ptr<Client>> NewClient(Config cfg);
  Client() = default;
  Config cfg_;
  notary::X25519KeyPair eph_;
  Bytes th_;
  media::Keys ks_;
  int stage_ = 0;  // 0 fresh, 1 waiting for kx3, 2 finished or failed
  bool hasKeys_ = false;
};

Result<std::unique_ptr<Client>> NewClient(Config cfg);

// The JSON wire message; byte fields are padded Base64 and left out when empty.
struct WireMsg {
  int64_t V = 1;
  std::string T;
  Bytes EphO, EphC, SigC, ConfirmC, SigO, ConfirmO;
  std::string encode() const;
};
// A message of the expected type, or errHandshakeFailed (bad JSON, "v" not 1, another "t",
// a byte field that is not padded Base64).
Result<WireMsg> decodeWire(std::string_view body, std::string_view expectedType);

struct MailboxConfig {
  std::string BaseURL;
  std::string Org;
  std::string SessionID;
  std::string Party;
  std::chrono::milliseconds PollInterval{0};  // 0 or less means 1 s
  std::shared_ptr<HttpClient> HTTPClient;     // absent: a new one
};

struct Relayed {
  uint64_t Seq = 0;
  std::string From;
  Bytes Body;
};

// The mailbox's 200 replies: {"seq": N} for a post (only its first 4096 bytes are read),
// {"messages": [...]} for a fetch (each message at most 8192 bytes).
Result<uint64_t> decodePostReply(std::string_view body);
Result<std::vector<Relayed>> decodeFetchReply(std::string_view body);

class Mailbox {
 public:
  const MailboxConfig& config() const { return cfg_; }
  std::chrono::milliseconds pollInterval() const;
  Result<uint64_t> Post(const ContextPtr& ctx, const Bytes& message);
  Result<std::vector<Relayed>> Fetch(const ContextPtr& ctx, uint64_t after);

 private:
  friend Result<Mailbox> NewMailbox(MailboxConfig cfg);
  MailboxConfig cfg_;
  std::string endpoint_;
  std::shared_ptr<HttpClient> http_;
};

Result<Mailbox> NewMailbox(MailboxConfig cfg);

Result<HandshakeResult> RunClient(const ContextPtr& ctx, Mailbox& mb, const std::string& sessionID,
                                  uint64_t suiteID, const Bytes& identityPriv,
                                  const Bytes& operatorPK, const Bytes& clientPK,
                                  notary::RandomSource rand = {});

}  // namespace sd::kx

#pragma once
// The relay assignment the server sends on the control channel, and the route trial it
// allows: one QUIC dial to the assigned relay, with the relay's key pinned, whose outcome
// says whether the relay route is usable.
//
// Thread contract: the parsers and Prepare are pure. relayAssignmentStore may be used from
// any thread (its lock is a leaf). Run blocks for the dial and runs on the trial's own
// thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "relay/pin_verifier.h"
#include "relay/quic_conn.h"

namespace sd {

inline constexpr const char* kRelayALPN = "sorvel-relay/1";
inline constexpr std::chrono::seconds kRouteTrialLimit{10};

struct relayAssignment {
  std::string Version;
  std::string RelayID;
  std::string RelayKind;
  std::string Endpoint;
  std::vector<std::string> CertFingerprints;
  std::string Region;
  std::string JoinToken;  // a credential: never logged
};

Result<relayAssignment> parseRelayAssignment(std::string_view raw);

// The last valid assignment and the attempt id of the message that carried it; it persists
// across connections until replaced.
class relayAssignmentStore {
 public:
  // Parses and stores, logging the result. The stored assignment on success; a malformed one
  // is logged and leaves the previous assignment in place, and none is returned.
  std::optional<relayAssignment> store(std::string_view raw, const std::string& attemptID);

  struct Snapshot {
    std::optional<relayAssignment> assignment;  // a copy, with its own fingerprint list
    std::string attemptID;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::optional<relayAssignment> assign_;
  std::string attemptID_;
};

// What a dial needs. The relay id, join token and attempt id travel with the trial to the
// join, so that an assignment arriving meanwhile cannot mix two relays' credentials.
struct Trial {
  std::string RelayID;
  std::string Endpoint;  // host:port without scheme (IPv6 in brackets)
  std::string Host;      // without brackets
  uint16_t Port = 0;
  std::string AttemptID;
  std::string JoinToken;
  // TLS 1.3 only, the pin check instead of chain verification, ALPN exactly kRelayALPN.
  std::string ServerName;  // the endpoint's host; empty for IP literals (no SNI for those)
  std::string ALPN = kRelayALPN;
  std::shared_ptr<const Verifier> Pins;
};

Result<Trial> Prepare(const std::string& relayID, const std::string& relayKind,
                      const std::string& endpoint, const std::vector<std::string>& fingerprints,
                      const std::string& attemptID);

// The endpoint forms: "host:port", "[v6]:port", optionally behind "quic://".
struct relayEndpoint {
  std::string hostPort;
  std::string host;
  uint16_t port = 0;
};
Result<relayEndpoint> parseRelayEndpoint(const std::string& endpoint);

// An open connection to the relay.
class RelayConn {
 public:
  explicit RelayConn(QuicConnPtr q) : quic_(std::move(q)) {}
  // The underlying QUIC connection (none when this connection does not expose one).
  const QuicConnPtr& QUIC() const { return quic_; }
  // Closes with application error code 0 and an empty reason.
  void Close();
  // The type's name, for log lines that must say what a connection is.
  virtual const char* typeName() const { return "*sd::RelayConn"; }
  virtual ~RelayConn() = default;

 private:
  QuicConnPtr quic_;
};
using RelayConnPtr = std::shared_ptr<RelayConn>;

class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  virtual Result<RelayConnPtr> DialRelay(const ContextPtr& ctx, const Trial& t) = 0;
};

// Dials with dialQuic and the trial's TLS settings; the transport's default limits.
class QuicRelayDialer final : public RelayDialer {
 public:
  Result<RelayConnPtr> DialRelay(const ContextPtr& ctx, const Trial& t) override;
};

struct Outcome {
  std::string Route;  // kRouteRelay when reached, else kRouteWSS
  RelayConnPtr Conn;
  std::string AttemptID;
  bool Attempted = false;
  std::optional<Error> FallbackErr;
  std::optional<Error> SkipErr;
  std::string JoinToken;  // the trial's own token, for the join
};

Outcome Run(const ContextPtr& ctx, const std::function<Result<Trial>()>& prepare,
            RelayDialer& dialer);

// A peer's text as a log line shows it: as it is when it is short and holds no control
// characters, else quoted and cut, so that it stays one line.
std::string logText(std::string_view s);

// "handshake-timeout", "relay-unreachable" or empty, from the dial error's identity.
std::string classifyRouteFallbackReason(const std::optional<Error>& err);

}  // namespace sd

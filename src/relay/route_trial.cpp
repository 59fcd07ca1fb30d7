/*
 * Turns the server's relay assignment into at most one pinned QUIC dial and reports which route
 * came out of it. The JSON payload is parsed into an assignment and kept, with the attempt id of
 * its message, in a store guarded by a mutex, from which callers take snapshots. Prepare checks
 * such fields and packs them into a Trial without touching the network. Run obtains a Trial from
 * its callback, passes it to a dialer and reports the relay route only when that dial succeeded.
 * The dial error kept in its Outcome can then be mapped to a telemetry reason.
 */
#include "relay/route_trial.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_format.h"
#include "relay/route_telemetry.h"

namespace sd {
namespace {

// Go's net.SplitHostPort: "host:port" or "[host]:port"; the port part is not checked here.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hp) {
  auto addrErr = [&](std::string_view why) { return fail(fmt::format("address {}: {}", hp, why)); };
  // The last colon is taken as the port separator. Without brackets an earlier colon makes the
  // split ambiguous, so "a:b:1" is refused rather than read as host "a:b".
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return addrErr("missing port in address");
  std::string host;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // The last colon is not the one right behind the bracket. "[h]:1:2" has a colon there and
    // another later, hence too many; "[h]x:1" has other text there, hence no port.
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string::npos) return addrErr("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string::npos) return addrErr("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return addrErr("unexpected '[' in address");
  }
  // "host:" passes with an empty port and ":1" with an empty host; parseRelayEndpoint refuses
  // both.
  return std::pair{host, hp.substr(colon + 1)};
}

bool isIPLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. Only the success of the
  // conversion matters; the host must come without brackets.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An absent key and a null both read as empty. Another type throws, so calls belong inside
// parseRelayAssignment's try block, which turns the exception into a decode error.
std::string jsonString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be a string", key), nullptr);
  }
  return it->get<std::string>();
}

}  // namespace

std::string logText(std::string_view s) {
  if (s.size() > kLogTextLimit) return goQuoteCut(s);
  // Read as unsigned char: where char is signed, the bytes of UTF-8 text from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return goQuoteCut(s);
  }
  return std::string(s);
}

Result<relayAssignment> parseRelayAssignment(std::string_view raw) {
  if (raw.empty()) return fail("empty payload");
  relayAssignment a;
  try {
    auto j = nlohmann::json::parse(raw);
    if (!j.is_object()) {
      throw nlohmann::json::type_error::create(302, "relay_assignment must be an object", nullptr);
    }
    a.Version = jsonString(j, "relay_assignment_version");
    a.RelayID = jsonString(j, "relay_id");
    a.RelayKind = jsonString(j, "relay_kind");
    a.Endpoint = jsonString(j, "endpoint");
    a.Region = jsonString(j, "region");
    a.JoinToken = jsonString(j, "join_token");
    // An absent or null list leaves the fingerprints empty. A single entry that is not a string
    // rejects the whole payload, so a shortened pin list is never returned.
    if (auto it = j.find("cert_fingerprints"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        throw nlohmann::json::type_error::create(302, "cert_fingerprints must be a list", nullptr);
      }
      for (const auto& fp : *it) {
        if (!fp.is_string()) {
          throw nlohmann::json::type_error::create(302, "cert_fingerprints must hold strings",
                                                   nullptr);
        }
        a.CertFingerprints.push_back(fp.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    return fail(Error::wrap("decode", Error(e.what())));
  }
  // The version is the one field required here. Kind, endpoint and fingerprints may still be empty
  // and are checked when Prepare uses them.
  if (a.Version.empty()) return fail("missing relay_assignment_version");
  return a;
}

std::optional<relayAssignment> relayAssignmentStore::store(std::string_view raw,
                                                           const std::string& attemptID) {
  auto a = parseRelayAssignment(raw);
  if (!a) {
    logf("relay_assignment: 破棄 ({})", a.error());
    return std::nullopt;
  }
  {
    // Both values change under one lock, so a snapshot cannot pair an assignment with the attempt
    // id of another message. Parsing and logging stay outside the lock.
    std::lock_guard lk(mu_);
    assign_ = *a;
    attemptID_ = attemptID;
  }
  logf("relay_assignment: 受領 version={} relay={} kind={}（保存のみ・SPKI pin 検証は未実装）",
       logText(a->Version), logText(a->RelayID), logText(a->RelayKind));
  return *a;
}

relayAssignmentStore::Snapshot relayAssignmentStore::snapshot() const {
  std::lock_guard lk(mu_);
  return Snapshot{assign_, attemptID_};
}

Result<relayEndpoint> parseRelayEndpoint(const std::string& endpoint) {
  std::string rest = endpoint;
  if (auto p = rest.find("://"); p != std::string::npos) {
    std::string scheme = rest.substr(0, p);
    if (scheme != "quic") {
      return fail(fmt::format("endpoint {}: scheme {} は relay-udp-quic で解釈できない",
                              goQuote(endpoint), goQuote(scheme)));
    }
    rest = rest.substr(p + 3);
  }
  auto hp = splitHostPort(rest);
  if (!hp) return fail(Error::wrap(fmt::format("endpoint {}", goQuote(endpoint)), hp.error()));
  if (hp->first.empty()) {
    return fail(fmt::format("endpoint {}: host が空", goQuote(endpoint)));
  }
  // A port the dial can use: a decimal number from 1 to 65535.
  const std::string& ps = hp->second;
  // Wider than the result's 16 bits, so that 65536 is still seen as too large instead of wrapping
  // to 0. The end pointer check refuses "443x", where the conversion stops early.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port == 0 ||
      port > 65535) {
    return fail(fmt::format("endpoint {}: invalid port {}", goQuote(endpoint), goQuote(ps)));
  }
  return relayEndpoint{rest, hp->first, static_cast<uint16_t>(port)};
}

// Returns the first check that fails, and dials nothing. The join token is not among the
// parameters and stays empty in the result; a caller that needs it for the join sets it on the
// Trial.
Result<Trial> Prepare(const std::string& relayID, const std::string& relayKind,
                      const std::string& endpoint, const std::vector<std::string>& fingerprints,
                      const std::string& attemptID) {
  if (attemptID.empty()) {
    return fail("missing connection_attempt_id: 払い出し外の trial は作らない");
  }
  if (relayKind != "shared") {
    return fail(
        fmt::format("relay_kind {}: 第1段は shared 限定 (registry §2 v0.4.7)", goQuote(relayKind)));
  }
  auto ep = parseRelayEndpoint(endpoint);
  if (!ep) return fail(ep.error());
  auto v = NewVerifier(fingerprints);
  if (!v) return fail(Error::wrap("pin verifier", v.error()));
  Trial t;
  t.RelayID = relayID;
  t.Endpoint = ep->hostPort;
  t.Host = ep->host;
  t.Port = ep->port;
  t.AttemptID = attemptID;
  t.ServerName = isIPLiteral(ep->host) ? std::string() : ep->host;
  t.Pins = std::make_shared<const Verifier>(std::move(*v));
  return t;
}

void RelayConn::Close() {
  if (quic_) quic_->close(0, "");
}

Result<RelayConnPtr> QuicRelayDialer::DialRelay(const ContextPtr& ctx, const Trial& t) {
  QuicDialSettings s;
  s.host = t.Host;
  s.port = t.Port;
  s.serverName = t.ServerName;
  s.alpn = t.ALPN;
  // The callback holds its own reference to the verifier, so it does not depend on how long the
  // Trial lives. Without pins it reports a failure, which keeps an unpinned peer from being
  // accepted.
  std::shared_ptr<const Verifier> pins = t.Pins;
  s.verifyPeer = [pins](const std::vector<std::vector<uint8_t>>& chain) -> Status {
    if (!pins) return fail("no fingerprints: pin なしでは検証器を作らない (fail-closed)");
    return pins->Verify(chain);
  };
  auto q = dialQuic(ctx, s);
  if (!q) {
    return fail(
        Error::wrap(fmt::format("relay dial {} (relay={})", t.Endpoint, t.RelayID), q.error()));
  }
  return std::make_shared<RelayConn>(std::move(*q));
}

Outcome Run(const ContextPtr& ctx, const std::function<Result<Trial>()>& prepare,
            RelayDialer& dialer) {
  Outcome o;
  // The WebSocket route stands unless the dial succeeds; both early returns leave it in place.
  o.Route = kRouteWSS;
  auto t = prepare();
  if (!t) {
    // No trial means no dial: Attempted stays false and the reason goes to SkipErr, apart from the
    // FallbackErr of a dial that failed.
    o.SkipErr = t.error();
    return o;
  }
  o.AttemptID = t->AttemptID;
  o.JoinToken = t->JoinToken;
  o.Attempted = true;
  auto c = dialer.DialRelay(ctx, *t);
  if (!c) {
    // A dial that the trial's own limit ended counts as that deadline, whatever the
    // transport made of it.
    if (ctx->err() && ctx->err()->sameAs(errDeadlineExceeded()) &&
        !c.error().is(errDeadlineExceeded())) {
      // Keeps the transport's message but adds the deadline's identity, by which
      // classifyRouteFallbackReason recognises a "handshake-timeout".
      o.FallbackErr = Error(c.error().message(), errDeadlineExceeded());
    } else {
      o.FallbackErr = c.error();
    }
    return o;
  }
  o.Route = kRouteRelay;
  o.Conn = std::move(*c);
  return o;
}

std::string classifyRouteFallbackReason(const std::optional<Error>& err) {
  if (!err) return {};
  // Timeouts are tested first, so an error that also matches an unreachable kind counts as a
  // timeout. No error and an unrecognised one both give an empty reason, which the telemetry
  // message omits.
  if (err->is(errDeadlineExceeded()) || isQuicTimeout(*err)) return "handshake-timeout";
  if (err->is(errQuicConnRefused()) || err->is(errQuicHostUnreachable()) ||
      err->is(errQuicNetUnreachable()) || err->is(errQuicNameResolution())) {
    return "relay-unreachable";
  }
  return {};
}

}  // namespace sd

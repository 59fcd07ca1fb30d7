// The relay assignment, the trial's preparation (endpoint forms, pins, kind, attempt id),
// the trial's outcome and the fallback classification of real dial errors, the route
// messages it produces, and the join's error classification.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay/relay_session.h"
#include "relay/route_telemetry.h"
#include "relay/route_trial.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

// 64 hex digits, the length a pin must have. It is only well formed and matches no real key, which
// is enough where no handshake completes.
const std::string kPinA(64, 'a');
// Sixteen different digits four times over, again 64, with upper-case letters to exercise the
// conversion to lower case.
const std::string kPinUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

// Covers the reading of each field, then the refusals: an empty payload, a payload that does not
// decode to the expected types, and one without a version. An absent version and an empty one give
// the same error.
TEST(RelayAssignment, Parse) {
  auto a = parseRelayAssignment(
      R"({"relay_assignment_version":"v1","relay_id":"r-1","relay_kind":"shared",
          "endpoint":"quic://127.0.0.1:4433","cert_fingerprints":["aa","bb"],
          "region":"jp","join_token":"secret"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Version, "v1");
  EXPECT_EQ(a->RelayID, "r-1");
  EXPECT_EQ(a->RelayKind, "shared");
  EXPECT_EQ(a->Endpoint, "quic://127.0.0.1:4433");
  EXPECT_EQ(a->CertFingerprints, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(a->Region, "jp");
  EXPECT_EQ(a->JoinToken, "secret");

  struct {
    std::string raw;
    std::string prefix;
  } bad[] = {
      {"", "empty payload"},
      {"{", "decode: "},
      {"[1]", "decode: "},
      {R"({"relay_assignment_version":5})", "decode: "},
      {R"({"relay_assignment_version":"v1","cert_fingerprints":"aa"})", "decode: "},
      {R"({"relay_assignment_version":"v1","cert_fingerprints":[1]})", "decode: "},
      {R"({"relay_id":"r"})", "missing relay_assignment_version"},
      {R"({"relay_assignment_version":""})", "missing relay_assignment_version"},
  };
  for (const auto& c : bad) {
    auto r = parseRelayAssignment(c.raw);
    ASSERT_FALSE(r) << c.raw;
    // Only the start is compared, because what follows "decode: " is the detail of the particular
    // failure.
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix) << c.raw;
  }
}

// The store keeps an assignment and its attempt id as a pair. A payload that fails to parse
// changes neither, so after "att-2" the snapshot still shows relay A with "att-1" and not a
// mixture of the two.
TEST(RelayAssignment, MalformedKeepsThePreviousAndReturnsNone) {
  relayAssignmentStore st;
  auto first =
      st.store(R"({"relay_assignment_version":"v1","relay_id":"A","join_token":"ta"})", "att-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->RelayID, "A");
  // The caller gets nothing back, not the older assignment, so it cannot take a stale one for the
  // one just received.
  EXPECT_FALSE(st.store("{nope", "att-2"));
  auto snap = st.snapshot();
  ASSERT_TRUE(snap.assignment);
  EXPECT_EQ(snap.assignment->RelayID, "A");
  EXPECT_EQ(snap.attemptID, "att-1");
  auto second = st.store(R"({"relay_assignment_version":"v2","relay_id":"B"})", "att-3");
  ASSERT_TRUE(second);
  // A good payload replaces both halves together, the attempt id along with the assignment it came
  // with.
  EXPECT_EQ(st.snapshot().attemptID, "att-3");
  EXPECT_EQ(st.snapshot().assignment->RelayID, "B");
}

// Shows how an endpoint is split. The scheme is optional but must be exactly "quic" in lower case,
// IPv6 needs brackets, and the port must be a number from 1 to 65535. Host loses the brackets that
// Endpoint keeps.
TEST(RelayTrial, EndpointForms) {
  struct {
    std::string endpoint;
    std::string err;  // empty: good
    std::string hostPort, host;
    uint16_t port;
    std::string serverName;
  } cases[] = {
      {"quic://192.0.2.10:4433", "", "192.0.2.10:4433", "192.0.2.10", 4433, ""},
      {"192.0.2.10:4433", "", "192.0.2.10:4433", "192.0.2.10", 4433, ""},
      {"[2001:db8::1]:4433", "", "[2001:db8::1]:4433", "2001:db8::1", 4433, ""},
      {"quic://[::1]:9", "", "[::1]:9", "::1", 9, ""},
      {"relay.example:443", "", "relay.example:443", "relay.example", 443, "relay.example"},
      {"udp://192.0.2.10:4433",
       "endpoint \"udp://192.0.2.10:4433\": scheme \"udp\" は relay-udp-quic で解釈できない", "",
       "", 0, ""},
      {"QUIC://192.0.2.10:4433",
       "endpoint \"QUIC://192.0.2.10:4433\": scheme \"QUIC\" は relay-udp-quic で解釈できない", "",
       "", 0, ""},
      {"192.0.2.10", "endpoint \"192.0.2.10\": address 192.0.2.10: missing port in address", "", "",
       0, ""},
      {":4433", "endpoint \":4433\": host が空", "", "", 0, ""},
      {"quic://:4433", "endpoint \"quic://:4433\": host が空", "", "", 0, ""},
      {"2001:db8::1:4433",
       "endpoint \"2001:db8::1:4433\": address 2001:db8::1:4433: too many colons in address", "",
       "", 0, ""},
      {"[2001:db8::1:4433",
       "endpoint \"[2001:db8::1:4433\": address [2001:db8::1:4433: missing ']' in address", "", "",
       0, ""},
      {"h:0", "endpoint \"h:0\": invalid port \"0\"", "", "", 0, ""},
      {"h:65536", "endpoint \"h:65536\": invalid port \"65536\"", "", "", 0, ""},
      {"h:https", "endpoint \"h:https\": invalid port \"https\"", "", "", 0, ""},
      {"h:", "endpoint \"h:\": invalid port \"\"", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    // Kind, pin and attempt id are valid in all rows, so the endpoint alone decides the result.
    auto t = Prepare("r-1", "shared", c.endpoint, {kPinA}, "att-1");
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.endpoint << ": " << t.error().message();
      EXPECT_EQ(t->Endpoint, c.hostPort);
      EXPECT_EQ(t->Host, c.host);
      EXPECT_EQ(t->Port, c.port);
      // Filled only when the host is a name: "relay.example" is passed on, while an IPv4 or IPv6
      // literal leaves it empty.
      EXPECT_EQ(t->ServerName, c.serverName);
      EXPECT_EQ(t->ALPN, "sorvel-relay/1");
      EXPECT_EQ(t->RelayID, "r-1");
      EXPECT_EQ(t->AttemptID, "att-1");
    } else {
      ASSERT_FALSE(t) << c.endpoint;
      EXPECT_EQ(t.error().message(), c.err);
    }
  }
  // The two forms of one endpoint give the same trial.
  auto a = Prepare("r", "shared", "quic://192.0.2.10:4433", {kPinA}, "x");
  auto b = Prepare("r", "shared", "192.0.2.10:4433", {kPinA}, "x");
  // The optional scheme must leave no trace in the prepared trial, or one relay would look like
  // two different endpoints.
  EXPECT_EQ(a->Endpoint, b->Endpoint);
  EXPECT_EQ(a->Pins->pins(), b->Pins->pins());
}

// The checks run in a fixed order: attempt id, kind, endpoint, pins. The first row has all four
// wrong and each of the next three puts one right, so the error moves on by one step. The last
// rows show that one bad pin refuses the whole list, even next to a good one.
TEST(RelayTrial, OrderOfChecksAndPins) {
  struct {
    std::string kind, endpoint;
    std::vector<std::string> pins;
    std::string attempt;
    std::string err;
  } cases[] = {
      {"dedicated",
       "udp://x",
       {},
       "",
       "missing connection_attempt_id: 払い出し外の trial は作らない"},
      {"dedicated",
       "udp://x",
       {},
       "a",
       "relay_kind \"dedicated\": 第1段は shared 限定 (registry §2 v0.4.7)"},
      {"shared",
       "udp://x",
       {},
       "a",
       "endpoint \"udp://x\": scheme \"udp\" は relay-udp-quic で解釈できない"},
      {"shared",
       "h:1",
       {},
       "a",
       "pin verifier: no fingerprints: pin なしでは検証器を作らない (fail-closed)"},
      {"shared",
       "h:1",
       {kPinA, std::string(63, 'b')},
       "a",
       "pin verifier: invalid fingerprint \"" + std::string(63, 'b') + "\": 素の hex 64 のみ受理"},
      {"shared", "h:1", {kPinA, std::string(64, 'g')}, "a", "pin verifier: invalid fingerprint"},
  };
  for (const auto& c : cases) {
    auto t = Prepare("r", c.kind, c.endpoint, c.pins, c.attempt);
    ASSERT_FALSE(t) << c.err;
    // Compares only as much as the row gives, which lets the last row leave out the rest of the
    // message.
    EXPECT_EQ(t.error().message().substr(0, c.err.size()), c.err);
  }
  // Upper case and surrounding white space are accepted, as lower case.
  auto t = Prepare("r", "shared", "h:1", {"  " + kPinUpper + "\t"}, "a");
  ASSERT_TRUE(t) << t.error().message();
  std::string lower = kPinUpper;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The pins are a set of normalised strings, so the same pin written in two cases would count
  // once.
  EXPECT_EQ(t->Pins->pins(), std::set<std::string>{lower});
}

// A UDP port that nothing listens on (bound, then closed), and a UDP socket that reads
// and never answers.
uint16_t freeUdpPort(int* keepOpen) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which makes the kernel choose a free port; getsockname below reads
  // back which one it was.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // With keepOpen the caller owns the descriptor and must close it. The port then accepts
  // datagrams into the socket's buffer and nothing replies.
  if (keepOpen) {
    *keepOpen = fd;
  } else {
    // Once the socket is closed, a datagram to the port is answered by the loopback with "port
    // unreachable", which a connected UDP socket reports as connection refused.
    close(fd);
  }
  // The kernel stores the port in network byte order, while the endpoint strings need its ordinary
  // value.
  return ntohs(sa.sin_port);
}

Result<Trial> trialTo(const std::string& endpoint) {
  auto t = Prepare("r-1", "shared", endpoint, {kPinA}, "att-9");
  // Prepare takes no join token, so it is added afterwards, and only if there is a trial to add it
  // to.
  if (t) t->JoinToken = "tok";
  return t;
}

// Drives the trial through the real dialer, so the errors being classified come from the network
// code and not from the test. The same outcome then goes through the route messages.
TEST(RelayTrial, RealDialFailuresAreClassified) {
  int hole = -1;
  const uint16_t holePort = freeUdpPort(&hole);
  const uint16_t closedPort = freeUdpPort(nullptr);
  // The first two cases should fail by themselves well within 5 s; ".invalid" is a reserved domain
  // that does not resolve. The black hole gives no sign at all, so it is the 400 ms limit that
  // ends it.
  struct {
    const char* name;
    std::string endpoint;
    Clock::duration limit;
    std::string reason;
    std::string prefix;
  } cases[] = {
      {"refused", "127.0.0.1:" + std::to_string(closedPort), 5s, "relay-unreachable",
       "relay dial 127.0.0.1:" + std::to_string(closedPort) + " (relay=r-1): "},
      {"name resolution", "relay.invalid:4433", 5s, "relay-unreachable",
       "relay dial relay.invalid:4433 (relay=r-1): "},
      {"black hole", "127.0.0.1:" + std::to_string(holePort), 400ms, "handshake-timeout",
       "relay dial 127.0.0.1:" + std::to_string(holePort) + " (relay=r-1): "},
  };
  QuicRelayDialer dialer;
  for (const auto& c : cases) {
    // A context per case, because a deadline that has passed cannot be used again.
    auto ctx = Context::withTimeout(Context::background(), c.limit);
    Outcome o = sd::Run(
        ctx, [&] { return trialTo(c.endpoint); }, dialer);
    ctx->cancel();
    EXPECT_EQ(o.Route, "wss-legacy") << c.name;
    // A dial that fails is still an attempt. That separates it from a trial that could not be
    // prepared, which sets SkipErr and leaves Attempted false.
    EXPECT_TRUE(o.Attempted) << c.name;
    EXPECT_FALSE(o.Conn) << c.name;
    EXPECT_EQ(o.AttemptID, "att-9");
    ASSERT_TRUE(o.FallbackErr) << c.name;
    EXPECT_EQ(o.FallbackErr->message().substr(0, c.prefix.size()), c.prefix) << c.name;
    // Uses the error exactly as Run returned it, so the wrapping with relay and address must keep
    // the cause within reach of the classifier.
    EXPECT_EQ(classifyRouteFallbackReason(o.FallbackErr), c.reason)
        << c.name << ": " << o.FallbackErr->message();

    // The zero time point is the Unix epoch, which fixes "ts" so that the whole JSON text,
    // including the order of its keys, can be compared.
    auto msgs = buildRouteTrialTelemetry(o, std::chrono::system_clock::time_point{});
    // First the attempt, then the change back to the old route. The second carries the reason, and
    // both carry the attempt id so that they can be matched.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(
        msgs[0].toJSON().dump(),
        R"({"type":"RouteTelemetry","event":"route-attempt","attempted_route":"relay-udp-quic","ts":"1970-01-01T00:00:00.000Z","connection_attempt_id":"att-9"})");
    EXPECT_EQ(
        msgs[1].toJSON().dump(),
        R"({"type":"RouteTelemetry","event":"route-change","attempted_route":"relay-udp-quic","ts":"1970-01-01T00:00:00.000Z","connection_attempt_id":"att-9","from_route":"relay-udp-quic","to_route":"wss-legacy","failed_route":"relay-udp-quic","route_fallback_reason":")" +
            c.reason + R"("})");
  }
  // Kept open until the loop is over: closed any earlier, the black hole would answer with a
  // refusal instead of silence.
  close(hole);
}

// When preparation fails there is no route attempt to report, so the outcome keeps the reason in
// SkipErr and yields no messages. The table then gives the classifier errors made by hand, wrapped
// and bare.
TEST(RelayTrial, SkippedAndClassification) {
  QuicRelayDialer dialer;
  Outcome o = sd::Run(
      Context::background(), [] { return Result<Trial>(fail("relay assignment 未受領")); }, dialer);
  EXPECT_FALSE(o.Attempted);
  ASSERT_TRUE(o.SkipErr);
  EXPECT_EQ(o.SkipErr->message(), "relay assignment 未受領");
  EXPECT_TRUE(buildRouteTrialTelemetry(o, {}).empty());

  struct {
    std::optional<Error> err;
    std::string reason;
  } cases[] = {
      {std::nullopt, ""},
      {errDeadlineExceeded(), "handshake-timeout"},
      {Error::wrap("relay dial", errQuicHandshakeTimeout()), "handshake-timeout"},
      {Error::wrap("relay dial", errQuicIdleTimeout()), "handshake-timeout"},
      {Error::wrap("relay dial", errQuicConnRefused()), "relay-unreachable"},
      {Error::wrap("relay dial", errQuicHostUnreachable()), "relay-unreachable"},
      {Error::wrap("relay dial", errQuicNetUnreachable()), "relay-unreachable"},
      {Error::wrap("relay dial", errQuicNameResolution()), "relay-unreachable"},
      // Text alone never classifies.
      {Error("relay dial: connection refused"), ""},
      {Error("spki pin mismatch: peer=ab は払い出し pin に一致しない"), ""},
  };
  // An empty reason means that the error is not classified. A pin mismatch falls there, so it is
  // not reported as an unreachable relay.
  for (const auto& c : cases) {
    EXPECT_EQ(classifyRouteFallbackReason(c.err), c.reason) << (c.err ? c.err->message() : "none");
  }
  // An empty attempt id becomes null in the JSON and not "", and the message is a route change
  // with the reason "route-lost".
  auto fallback = buildQVideoFallbackTelemetry("", std::chrono::system_clock::time_point{});
  EXPECT_EQ(
      fallback.toJSON().dump(),
      R"({"type":"RouteTelemetry","event":"route-change","attempted_route":"relay-udp-quic","ts":"1970-01-01T00:00:00.000Z","connection_attempt_id":null,"from_route":"relay-udp-quic","to_route":"wss-legacy","failed_route":"relay-udp-quic","route_fallback_reason":"route-lost"})");
}

// The context is looked at as well as the error: errQuicClosed is "timeout" once the context has
// ended but "rejected" while it is live. QUIC's own idle and handshake timeouts count as
// "rejected" here, although the fallback classifier above calls them "handshake-timeout".
TEST(RelayJoin, ErrorClassification) {
  auto live = Context::background();
  auto ended = Context::withCancel(live);
  ended->cancel();
  struct {
    ContextPtr ctx;
    Error err;
    std::string want;
  } cases[] = {
      {ended, errQuicClosed(), "timeout"},
      {live, Error::wrap("x", errDeadlineExceeded()), "timeout"},
      {live, Error::wrap("x", errQuicIdleTimeout()), "rejected"},
      {live, Error::wrap("x", errQuicHandshakeTimeout()), "rejected"},
      {live, errQuicStreamReset(), "rejected"},
      {live, errQuicClosed(), "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyJoinErr(c.ctx, c.err), c.want) << c.err.message();
  EXPECT_EQ(runRelayJoin(live, nullptr, "t", "a").err->message(), "relay join: nil quic conn");
  // The empty token is checked before the connection: the connection is null here too, yet the
  // result is "skipped" and not the error above.
  EXPECT_EQ(runRelayJoin(live, nullptr, "", "a").result, "skipped");
}

// Plain text passes through unchanged. Text with a line break is quoted and escaped, so the three
// characters a, newline, b become the six characters "a\nb" on one line, and a peer cannot start a
// log line of its own.
TEST(RelayLog, PeerTextStaysOneLine) {
  EXPECT_EQ(logText("att-1"), "att-1");
  EXPECT_EQ(logText("a\nb"), "\"a\\nb\"");
}

}  // namespace
}  // namespace sd

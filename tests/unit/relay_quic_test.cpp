// The QUIC transport and the certificate pins against the real test relay
// (tools/refservice/quic_relay) on 127.0.0.1, with pins computed by python3-cryptography.

#include <gnutls/crypto.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "quic_relay_peer.h"
#include "relay/pin_verifier.h"
#include "relay/quic_conn.h"

namespace sd {
namespace {

using sd::testing::QuicRelayPeer;
using sd::testing::RelayCerts;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// The application protocol that the client offers. The handshake test expects the relay to report
// it, and another test gives the relay a different one to make the dial fail.
constexpr const char* kAlpn = "sorvel-relay/1";

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

// A file that cannot be opened yields an empty vector and no error.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Lower-case hex of the digest, 64 characters, in the form the relay uses when it reports what it
// received.
std::string sha256Hex(std::span<const uint8_t> data) {
  unsigned char d[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Generates one set of certificates for the whole suite, while each test that needs a relay starts
// its own. The helpers below turn these certificates into pins and dial settings, and put a
// deadline on the dial and on the reads.
class RelayQuicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new RelayCerts(sd::testing::makeRelayCerts());
    ASSERT_TRUE(certs->ok()) << "relay_peer.py certs failed";
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }

  // The field argument picks another pin from the same set, such as the intermediate's pin in the
  // chain set.
  static std::string pin(const char* set, const char* field = "pin") {
    return certs->sets[set][field].get<std::string>();
  }

  // Dial settings that pin `pins` for a relay on 127.0.0.1:port.
  static QuicDialSettings settingsFor(uint16_t port, std::vector<std::string> pins,
                                      std::string serverName = "relay.test") {
    QuicDialSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.serverName = std::move(serverName);
    s.alpn = kAlpn;
    auto v = NewVerifier(pins);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(v.has_value());
    // The callback shares ownership of the verifier, which therefore lives as long as any copy of
    // these settings and not just until this function returns.
    auto verifier = std::make_shared<Verifier>(*v);
    s.verifyPeer = [verifier](const std::vector<std::vector<uint8_t>>& chain) {
      return verifier->Verify(chain);
    };
    return s;
  }

  // The limit bounds the dial alone: the context is local to this call, and the tests go on using
  // the connection afterwards under contexts of their own.
  static Result<QuicConnPtr> dial(const QuicDialSettings& s,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto ctx = Context::withTimeout(Context::background(), limit);
    return dialQuic(ctx, s);
  }

  // Returns a context and not a duration, and hides the chrono name inside the fixture, which is
  // why durations are spelled out in full there. The deadline starts running at the call, so each
  // operation that calls it afresh gets its whole time.
  static ContextPtr seconds(int n) {
    return Context::withTimeout(Context::background(), std::chrono::seconds(n));
  }

  // Reads until the end of the stream (or an error).
  static Result<std::vector<uint8_t>> readAll(QuicStream& st, const ContextPtr& ctx) {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      auto n = st.read(ctx, buf);
      if (!n) return fail(n.error());
      // A read of zero bytes is the end of the stream, so this returns only once the other side
      // has finished sending.
      if (*n == 0) return out;
      out.insert(out.end(), buf, buf + *n);
    }
  }

  // For streams that stay open after a message, where readAll would wait until its deadline. It
  // asks for no more than the missing bytes, so whatever follows is left for the next read.
  static Result<std::vector<uint8_t>> readExactly(QuicStream& st, const ContextPtr& ctx, size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      auto r = st.read(ctx, std::span(out).subspan(got));
      if (!r) return fail(r.error());
      // Without this check a stream that ended too soon would keep the loop going for ever, since
      // each further read adds nothing to the count.
      if (*r == 0) return fail("early end of stream");
      got += *r;
    }
    return out;
  }

  static inline RelayCerts* certs = nullptr;
};

// --- pins ---

TEST_F(RelayQuicTest, PinListsAreAcceptedOnlyWhole) {
  const std::string good(64, 'a');
  const std::string upper = "09682CD06FC007B38AD6CA446189BD7474122B0184EC0DA3E6DC150E321C74DD";
  // The last two rows are exactly 64 characters long (63 + 1 and 7 + 57), so they pass the length
  // check and fail on their first character that is not a hex digit: g in one, the s of the prefix
  // in the other.
  struct Case {
    std::vector<std::string> list;
    std::string error;              // empty: accepted
    std::vector<std::string> pins;  // the set when accepted
  } cases[] = {
      {{good}, "", {good}},
      {{upper}, "", {"09682cd06fc007b38ad6ca446189bd7474122b0184ec0da3e6dc150e321c74dd"}},
      {{" \t" + good + "\n "}, "", {good}},
      {{good, good, std::string(64, 'b')}, "", {good, std::string(64, 'b')}},
      {{}, "no fingerprints: pin なしでは検証器を作らない (fail-closed)", {}},
      {{good, std::string(63, 'a')},
       "invalid fingerprint \"" + std::string(63, 'a') + "\": 素の hex 64 のみ受理",
       {}},
      {{std::string(65, 'a')},
       "invalid fingerprint \"" + std::string(65, 'a') + "\": 素の hex 64 のみ受理",
       {}},
      {{""}, "invalid fingerprint \"\": 素の hex 64 のみ受理", {}},
      {{std::string(63, 'a') + "g", good},
       "invalid fingerprint \"" + std::string(63, 'a') +
           "g\": encoding/hex: invalid byte: U+0067 'g'",
       {}},
      {{"sha256:" + std::string(57, 'a')},
       "invalid fingerprint \"sha256:" + std::string(57, 'a') +
           "\": encoding/hex: invalid byte: U+0073 's'",
       {}},
  };
  for (const Case& c : cases) {
    auto v = NewVerifier(c.list);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(v->pins(), std::set<std::string>(c.pins.begin(), c.pins.end()));
    } else {
      ASSERT_FALSE(v.has_value()) << "accepted: " << ::testing::PrintToString(c.list);
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST_F(RelayQuicTest, SpkiFingerprintMatchesTheIndependentPin) {
  // Two different certificates, so that a result which did not depend on the input could not match
  // both pins.
  for (const char* set : {"leaf", "other"}) {
    auto der = readFile(certs->sets[set]["der"].get<std::string>());
    ASSERT_FALSE(der.empty());
    auto fp = SPKIFingerprint(der);
    ASSERT_TRUE(fp.has_value()) << fp.error().message();
    EXPECT_EQ(*fp, pin(set)) << set;
  }
  // Input that is not a certificate must give an error. A digest of it would look like any other
  // fingerprint.
  EXPECT_FALSE(SPKIFingerprint(bytesOf("not a certificate")).has_value());
  EXPECT_FALSE(SPKIFingerprint({}).has_value());
}

// The leaf is the first certificate of the chain, and it alone decides. The pinned leaf passes
// with any other certificate behind it, while the same two in the opposite order fail, although
// the pinned key is still present.
TEST_F(RelayQuicTest, VerifyChecksTheLeafKeyOnly) {
  const auto leaf = readFile(certs->sets["leaf"]["der"].get<std::string>());
  const auto other = readFile(certs->sets["other"]["der"].get<std::string>());
  auto v = NewVerifier({pin("leaf")});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Verify({leaf}).has_value());
  EXPECT_TRUE(v->Verify({leaf, other}).has_value());
  struct Case {
    std::vector<std::vector<uint8_t>> chain;
    // Compared as a prefix, because the parse error goes on with the parser's own words. The
    // Japanese part of the mismatch text says that the key does not match the issued pins.
    std::string error;
  } cases[] = {
      {{}, "no peer certificate (fail-closed)"},
      {{other}, "spki pin mismatch: peer=" + pin("other") + " は払い出し pin に一致しない"},
      {{other, leaf}, "spki pin mismatch: peer=" + pin("other") + " は払い出し pin に一致しない"},
      {{bytesOf("garbage")}, "parse peer leaf certificate: "},
  };
  for (const Case& c : cases) {
    auto s = v->Verify(c.chain);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_THAT(s.error().message(), StartsWith(c.error));
  }
}

// --- dialing ---

TEST_F(RelayQuicTest, PinnedRelayCarriesStreamsBothWays) {
  // Small windows both ways, so that the large transfers below need many extensions.
  QuicRelayPeer relay(certs->sets["leaf"], {"--mode", "echo", "--stream-credit", "262144"});
  ASSERT_TRUE(relay.running());
  // The relay uses the second pin of the list, which shows that matching any one of the set is
  // enough.
  auto settings = settingsFor(relay.port(), {pin("other"), pin("leaf")});
  // The 8 MiB transfer below is 32 times this stream window of 256 KiB, and the relay grants the
  // same amount in the other direction. Neither side can finish unless credit is renewed again and
  // again.
  settings.limits.streamWindow = 256 * 1024;
  settings.limits.connectionWindow = 1024 * 1024;
  auto conn = dial(settings);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto hs = relay.waitFor("handshake");
  ASSERT_FALSE(hs.is_null());
  EXPECT_EQ(hs["alpn"], kAlpn);
  EXPECT_EQ(hs["sni"], "relay.test");

  // A bidirectional stream of ours, echoed, with its end.
  auto st = (*conn)->openBidiStream(seconds(10));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE((*st)->write(seconds(10), bytesOf("hello relay")).has_value());
  // Ends our sending half only. The stream stays open for reading, and the relay ends its echo
  // after seeing our end, which is what lets readAll return.
  ASSERT_TRUE((*st)->closeWrite().has_value());
  auto echoed = readAll(**st, seconds(10));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed.value(), bytesOf("hello relay"));
  uint8_t b[8];
  // Reading again after the end must report the end once more, neither blocking nor failing.
  auto again = (*st)->read(seconds(5), b);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);

  // Far more than the windows, both ways at once.
  std::vector<uint8_t> big(8 * 1024 * 1024);
  // A varied pattern, because a buffer of equal bytes would come back looking right even with
  // pieces swapped or repeated.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  auto bigSt = (*conn)->openBidiStream(seconds(10));
  ASSERT_TRUE(bigSt.has_value());
  // The reading has to run beside the write. While nobody reads, the echo can go no further than
  // our window, and the relay may then stop taking in more of what we send.
  auto reader = std::async(std::launch::async, [&] { return readAll(**bigSt, seconds(60)); });
  EXPECT_TRUE((*bigSt)->write(seconds(60), big).has_value());
  EXPECT_TRUE((*bigSt)->closeWrite().has_value());
  auto back = reader.get();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Compared inside EXPECT_TRUE so that a failure prints the size and not the contents.
  EXPECT_TRUE(back.value() == big) << "echo of " << back->size() << " bytes differs";

  // Unidirectional streams: the relay hashes what arrives.
  for (size_t size : {size_t{1}, size_t{70000}, size_t{3 * 1024 * 1024}}) {
    auto uni = (*conn)->openUniStream(seconds(10));
    ASSERT_TRUE(uni.has_value()) << uni.error().message();
    std::vector<uint8_t> data(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(size));
    ASSERT_TRUE((*uni)->write(seconds(30), data).has_value());
    ASSERT_TRUE((*uni)->closeWrite().has_value());
    const int64_t id = (*uni)->id();
    // Earlier streams have left events of the same kind, so the match goes by stream id.
    auto ev = relay.waitFor("uni", [&](const json& e) { return e["stream"] == id; });
    ASSERT_FALSE(ev.is_null()) << size;
    EXPECT_EQ(ev["bytes"], size);
    EXPECT_EQ(ev["sha256"], sha256Hex(data));
    uint8_t rb[4];
    EXPECT_FALSE((*uni)->read(seconds(1), rb).has_value()) << "a send-only stream reads";
  }

  // A stream the relay opens.
  relay.command("open 6869207468657265 fin");
  auto in = (*conn)->acceptBidiStream(seconds(10));
  ASSERT_TRUE(in.has_value()) << in.error().message();
  auto got = readAll(**in, seconds(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value(), bytesOf("hi there"));
  (*conn)->close(0, "");
  EXPECT_TRUE((*conn)->closeError().has_value());
  // Our own close is recorded as the reason as well, with the same error kind as a close by the
  // relay.
  EXPECT_TRUE((*conn)->closeError()->is(errQuicClosed()));
  // The relay writes this from its own side, so its peer is this client.
  EXPECT_FALSE(relay.waitFor("closed", [](const json& e) { return e["by"] == "peer"; }).is_null());
}

// TLS allows only host names as the server name. An empty name and an address literal must
// therefore both reach the relay as no name at all, and the pin still decides whether the dial
// succeeds.
TEST_F(RelayQuicTest, IpLiteralSendsNoServerName) {
  QuicRelayPeer relay(certs->sets["leaf"], {"--mode", "echo"});
  ASSERT_TRUE(relay.running());
  for (std::string name : {"", "127.0.0.1"}) {
    auto conn = dial(settingsFor(relay.port(), {pin("leaf")}, name));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // One round trip, so that the relay has finished its side of the handshake.
    auto st = (*conn)->openBidiStream(seconds(5));
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->write(seconds(5), bytesOf("x")).has_value());
    ASSERT_TRUE((*st)->closeWrite().has_value());
    ASSERT_TRUE(readAll(**st, seconds(5)).has_value());
    (*conn)->close(0, "");
  }
  for (int conn : {1, 2}) {
    // Both dials go to one relay, which numbers its connections from 1, so the number tells the
    // two handshakes apart.
    auto hs = relay.waitFor("handshake", [&](const json& e) { return e["conn"] == conn; });
    ASSERT_FALSE(hs.is_null()) << conn;
    EXPECT_EQ(hs["sni"], "");
  }
}

TEST_F(RelayQuicTest, RelayProtocolExchangeAgainstTheTestRelay) {
  const std::string payloadFile = certs->dir + "/payload.bin";
  QuicRelayPeer relay(certs->sets["leaf"],
                      {"--expect-token", "tok", "--caps", "2", "--payload-file", payloadFile});
  ASSERT_TRUE(relay.running());
  auto conn = dial(settingsFor(relay.port(), {pin("leaf")}));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto join = (*conn)->openBidiStream(seconds(10));
  ASSERT_TRUE(join.has_value());
  // Version 1 and role 1, then two strings, each behind a two-byte length: 0 3 for "tok" and 0 5
  // for "a-123". The relay's join event below gives the same values back.
  const std::vector<uint8_t> joinBytes = {1, 1, 0, 3, 't', 'o', 'k', 0, 5, 'a', '-', '1', '2', '3'};
  ASSERT_TRUE((*join)->write(seconds(10), joinBytes).has_value());
  auto ack = readExactly(**join, seconds(10), 2);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack.value(), (std::vector<uint8_t>{1, 1}));
  auto jev = relay.waitFor("join");
  ASSERT_FALSE(jev.is_null());
  EXPECT_EQ(jev["version"], 1);
  EXPECT_EQ(jev["role"], 1);
  EXPECT_EQ(jev["token_len"], 3);
  EXPECT_EQ(jev["token_match"], true);
  EXPECT_EQ(jev["attempt_id"], "a-123");
  // The relay may report the token's length and whether it matched, but not the token. The quotes
  // belong to the search: a bare tok would also be found in the key token_len.
  for (const auto& e : relay.events()) EXPECT_EQ(e.dump().find("\"tok\""), std::string::npos);

  // The control stream is opened by the relay, so the client accepts it instead of opening one.
  auto qctrl = (*conn)->acceptBidiStream(seconds(10));
  ASSERT_TRUE(qctrl.has_value());
  auto hello = readExactly(**qctrl, seconds(10), 6);
  ASSERT_TRUE(hello.has_value());
  // A leading byte 1 for the stream, then a message with its two-byte length: 0 3 announces the
  // three bytes 1, 1, 2. The last is the value given with --caps.
  EXPECT_EQ(hello.value(), (std::vector<uint8_t>{1, 0, 3, 1, 1, 2}));
  // The answer has a length and three bytes but no leading stream byte, which occurs only once,
  // where the relay opened the stream.
  ASSERT_TRUE((*qctrl)->write(seconds(10), std::vector<uint8_t>{0, 3, 2, 1, 2}).has_value());
  auto hack = relay.waitFor("hello_ack", [](const json& e) { return e.contains("caps"); });
  ASSERT_FALSE(hack.is_null());
  EXPECT_EQ(hack["hex"], "0003020102");
  EXPECT_EQ(hack["caps"], 2);

  // One envelope on a unidirectional stream: lane byte, header, an NTRS frame.
  std::vector<uint8_t> frame = {'N', 'T', 'R', 'S', 0x01, 0x02, 1, 1, 0xaa, 0xbb, 0xcc};
  // 23 bytes precede the frame: the lane byte 3, a 1, the lane again, eight bytes of sequence
  // number (1), four bytes copied from the frame, and eight bytes of time, where 0x3039 is 12345.
  // The copied bytes 01 02 01 01 are those right after NTRS; the relay compares the two places and
  // reports mirror_ok.
  std::vector<uint8_t> env = {3,    1, 3, 0, 0, 0, 0, 0, 0, 0,    1,   0x01,
                              0x02, 1, 1, 0, 0, 0, 0, 0, 0, 0x30, 0x39};
  env.insert(env.end(), frame.begin(), frame.end());
  auto uni = (*conn)->openUniStream(seconds(10));
  ASSERT_TRUE(uni.has_value());
  ASSERT_TRUE((*uni)->write(seconds(10), env).has_value());
  ASSERT_TRUE((*uni)->closeWrite().has_value());
  auto eev = relay.waitFor("envelope");
  ASSERT_FALSE(eev.is_null());
  EXPECT_EQ(eev["lane_byte"], 3);
  EXPECT_EQ(eev["lane"], 3);
  EXPECT_EQ(eev["seq"], 1);
  EXPECT_EQ(eev["frame_seq"], 0x0102);
  EXPECT_EQ(eev["pts"], 12345);
  EXPECT_EQ(eev["payload_len"], frame.size());
  EXPECT_EQ(eev["mirror_ok"], true);
  // The relay stores the frame alone, from NTRS onwards, without the 23 bytes in front. The
  // payload_len of 11 counts the same bytes.
  EXPECT_EQ(readFile(payloadFile), frame);
}

// The scripted relay side that the route's own tests build on: acks, control streams, ends.
TEST_F(RelayQuicTest, TestRelayPlaysItsScript) {
  // The shortest useful join: version 1, role 1, the one-byte token k and the one-byte attempt id
  // a. These relays are started without an expected token.
  const std::vector<uint8_t> join = {1, 1, 0, 1, 'k', 0, 1, 'a'};
  // What the relay does once the acks and control streams are over, which decides how the end of
  // each case is checked.
  enum class Then { Nothing, Closes, GoesSilent, ClosesAfterEnvelope };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::vector<uint8_t>> ack;  // none: no ack arrives
    // What the relay's first control stream holds (none: no control stream), and whether
    // it ends after that.
    std::optional<std::vector<uint8_t>> qctrl;
    // When set, the test reads to the end of the stream and so also requires that it ends.
    // Otherwise it reads just the expected bytes, because the stream stays open.
    bool qctrlEnds = false;
    Then then = Then::Nothing;
  } cases[] = {
      {"defaults", {}, {{1, 1}}, {{1, 0, 3, 1, 1, 2}}},
      {"refusing ack, caps 0", {"--ack", "0100", "--caps", "0"}, {{1, 0}}, {{1, 0, 3, 1, 1, 0}}},
      {"three-byte ack, late",
       {"--ack", "010101", "--ack-delay-ms", "200"},
       {{1, 1, 1}},
       {{1, 0, 3, 1, 1, 2}}},
      {"no ack", {"--no-ack"}, std::nullopt, std::nullopt},
      {"second hello",
       {"--qctrl", "0100030101020003010102"},
       {{1, 1}},
       {{1, 0, 3, 1, 1, 2, 0, 3, 1, 1, 2}}},
      {"lane 07", {"--qctrl", "07aabb", "--qctrl-fin"}, {{1, 1}}, {{7, 0xaa, 0xbb}}, true},
      {"empty stream", {"--qctrl", "", "--qctrl-fin"}, {{1, 1}}, {{}}, true},
      {"no control stream", {"--no-qctrl"}, {{1, 1}}, std::nullopt},
      {"close after join",
       {"--close-after-join", "--close-code", "9"},
       {{1, 1}},
       std::nullopt,
       false,
       Then::Closes},
      {"silent after join",
       {"--silent-after-join"},
       {{1, 1}},
       {{1, 0, 3, 1, 1, 2}},
       false,
       Then::GoesSilent},
      {"close after one envelope",
       {"--close-after", "1"},
       {{1, 1}},
       {{1, 0, 3, 1, 1, 2}},
       false,
       Then::ClosesAfterEnvelope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicRelayPeer relay(certs->sets["leaf"], c.options);
    ASSERT_TRUE(relay.running());
    auto s = settingsFor(relay.port(), {pin("leaf")});
    // The idle limit is short so that the relay that goes silent is noticed soon. The pings every
    // 300 ms keep the other connections from running into the same limit while a case waits.
    s.limits.idleTimeout = std::chrono::milliseconds(1500);
    s.limits.keepAlive = std::chrono::milliseconds(300);
    auto conn = dial(s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto js = (*conn)->openBidiStream(seconds(5));
    ASSERT_TRUE(js.has_value());
    ASSERT_TRUE((*js)->write(seconds(5), join).has_value());
    if (c.ack) {
      auto got = readExactly(**js, seconds(5), c.ack->size());
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got.value(), *c.ack);
    } else {
      uint8_t b[4];
      auto r = (*js)->read(
          Context::withTimeout(Context::background(), std::chrono::milliseconds(500)), b);
      ASSERT_FALSE(r.has_value()) << "an ack arrived";
      // The deadline must be the reason for the failure. A reset stream or a closed connection
      // would fail the read too, without showing that the ack was merely left out.
      EXPECT_TRUE(r.error().is(errDeadlineExceeded()));
    }
    if (c.qctrl) {
      auto q = (*conn)->acceptBidiStream(seconds(5));
      ASSERT_TRUE(q.has_value()) << q.error().message();
      if (c.qctrlEnds) {
        auto all = readAll(**q, seconds(5));
        ASSERT_TRUE(all.has_value());
        EXPECT_EQ(all.value(), *c.qctrl);
      } else {
        auto got = readExactly(**q, seconds(5), c.qctrl->size());
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got.value(), *c.qctrl);
      }
    } else if (c.then == Then::Nothing) {
      // Checked only where the relay stays connected. Where it closes after the join, an accept
      // fails in any case and would prove nothing about control streams.
      auto q = (*conn)->acceptBidiStream(
          Context::withTimeout(Context::background(), std::chrono::milliseconds(500)));
      EXPECT_FALSE(q.has_value()) << "a control stream arrived";
    }
    switch (c.then) {
      case Then::Nothing:
        // The connection must still be open after all the steps above, including the waits for
        // things that do not come.
        EXPECT_FALSE((*conn)->closeError().has_value());
        break;
      case Then::Closes: {
        ASSERT_TRUE((*conn)->waitClosed(seconds(5)));
        EXPECT_TRUE((*conn)->closeError()->is(errQuicClosed()));
        // The close code 9 given to the relay shows up in the message in hex.
        EXPECT_THAT((*conn)->closeError()->message(), HasSubstr("0x9"));
        break;
      }
      case Then::GoesSilent:
        // The wait is well beyond the idle limit of 1500 ms, so it is the connection that ends
        // first and not this context.
        ASSERT_TRUE((*conn)->waitClosed(seconds(10)));
        EXPECT_TRUE((*conn)->closeError()->is(errQuicIdleTimeout()))
            << (*conn)->closeError()->message();
        break;
      case Then::ClosesAfterEnvelope: {
        // The same layout as in the exchange test, with sequence number 1 and time 5. The frame is
        // just NTRS and the four bytes 0, 9, 0, 1, which also stand in the envelope, so the relay
        // reads frame number 9 and reports a matching mirror.
        std::vector<uint8_t> env = {3, 1, 3, 0, 0, 0, 0, 0,   0,   0,   1,   0, 9, 0, 1, 0,
                                    0, 0, 0, 0, 0, 0, 5, 'N', 'T', 'R', 'S', 0, 9, 0, 1};
        auto uni = (*conn)->openUniStream(seconds(5));
        ASSERT_TRUE(uni.has_value());
        ASSERT_TRUE((*uni)->write(seconds(5), env).has_value());
        ASSERT_TRUE((*uni)->closeWrite().has_value());
        // The relay was started with --close-after 1, so this single envelope has to be enough to
        // end the connection.
        ASSERT_TRUE((*conn)->waitClosed(seconds(5)));
        EXPECT_TRUE((*conn)->closeError()->is(errQuicClosed()));
        auto e = relay.waitFor("envelope");
        ASSERT_FALSE(e.is_null());
        EXPECT_EQ(e["mirror_ok"], true);
        EXPECT_EQ(e["frame_seq"], 9);
        break;
      }
    }
    (*conn)->close(0, "");
  }
}

// Each dial must fail with its own reason, without any join or echo reaching the relay. Pinning
// only the intermediate is refused because the verifier looks at the leaf alone; the last dial
// shows that the same chain is accepted once its leaf is pinned. The code 0x178 is QUIC's 0x100
// for TLS alerts plus alert 120 (0x78), no_application_protocol.
TEST_F(RelayQuicTest, UnpinnedOrWrongProtocolRelaysFailTheDial) {
  struct Case {
    const char* name;
    const char* set;
    std::vector<std::string> options;
    std::vector<std::string> pins;
    std::string error;
  } cases[] = {
      {"another key", "other", {}, {pin("leaf")}, "spki pin mismatch: peer=" + pin("other")},
      {"pinned intermediate only",
       "chain",
       {},
       {pin("chain", "intermediate_pin")},
       "spki pin mismatch: peer=" + pin("chain")},
      {"wrong protocol", "leaf", {"--alpn", "other/1"}, {pin("leaf")}, "CRYPTO_ERROR 0x178"},
      {"no protocol", "leaf", {"--no-alpn"}, {pin("leaf")}, "application protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicRelayPeer relay(certs->sets[c.set], c.options);
    ASSERT_TRUE(relay.running());
    auto conn = dial(settingsFor(relay.port(), c.pins));
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message(), HasSubstr(c.error));
    // A wrong key or protocol is a definite answer from the relay and must not be taken for a
    // network that did not respond in time.
    EXPECT_FALSE(isQuicTimeout(conn.error())) << conn.error().message();
    // No condition is given, so any closed event will do. Waiting for it also makes sure the relay
    // has finished with this connection before its events are searched.
    EXPECT_FALSE(relay.waitFor("closed", nullptr, std::chrono::seconds(5)).is_null());
    for (const auto& e : relay.events()) {
      EXPECT_NE(e["event"], "join");
      EXPECT_NE(e["event"], "echo");
    }
  }
  // The chain itself dials when its leaf is pinned.
  QuicRelayPeer relay(certs->sets["chain"], {});
  auto conn = dial(settingsFor(relay.port(), {pin("chain")}));
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
}

TEST_F(RelayQuicTest, RefusedPortAndBlackHoleClassify) {
  QuicRelayPeer closed(nullptr, {"--closed-port"});
  ASSERT_TRUE(closed.running());
  // The limit is generous on purpose: the refusal has to be noticed by itself, long before the
  // deadline could end the dial with a different error.
  auto refused = dial(settingsFor(closed.port(), {pin("leaf")}), std::chrono::seconds(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(errQuicConnRefused())) << refused.error().message();
  EXPECT_FALSE(isQuicTimeout(refused.error()));

  QuicRelayPeer hole(nullptr, {"--black-hole"});
  ASSERT_TRUE(hole.running());
  // Here nothing ever answers, so the short limit is what ends the dial, and the error has to be
  // the deadline's.
  auto silent = dial(settingsFor(hole.port(), {pin("leaf")}), std::chrono::milliseconds(700));
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().is(errDeadlineExceeded())) << silent.error().message();
  EXPECT_TRUE(isQuicTimeout(silent.error()));

  // An address without a route (the documentation prefix): refused by the kernel where no
  // route exists, otherwise lost on the way; either way a fallback the route can classify.
  auto nowhere = settingsFor(4433, {pin("leaf")});
  nowhere.host = "2001:db8::1";
  auto unrouted = dial(nowhere, std::chrono::milliseconds(700));
  ASSERT_FALSE(unrouted.has_value());
  EXPECT_TRUE(unrouted.error().is(errQuicNetUnreachable()) ||
              unrouted.error().is(errQuicHostUnreachable()) || isQuicTimeout(unrouted.error()))
      << unrouted.error().message();

  auto s = settingsFor(1, {pin("leaf")});
  // The .invalid domain is reserved and does not resolve, so the dial fails at the name and the
  // port is not used.
  s.host = "no-such-host.invalid";
  auto unresolved = dial(s);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().is(errQuicNameResolution())) << unresolved.error().message();
}

TEST_F(RelayQuicTest, StalledWriteEndsWithItsContextAndResetsTheStream) {
  QuicRelayPeer relay(certs->sets["leaf"],
                      {"--mode", "echo", "--stream-credit", "1000", "--no-extend"});
  ASSERT_TRUE(relay.running());
  auto conn = dial(settingsFor(relay.port(), {pin("leaf")}));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  for (bool bidi : {false, true}) {
    auto st = bidi ? (*conn)->openBidiStream(seconds(5)) : (*conn)->openUniStream(seconds(5));
    ASSERT_TRUE(st.has_value());
    std::vector<uint8_t> data(100000, 7);
    auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(500));
    auto w = (*st)->write(ctx, data);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(isQuicTimeout(w.error())) << w.error().message();
    const int64_t id = (*st)->id();
    // The end without fin tells the relay that the data was cut off. An ordinary end would let it
    // take the bytes that did arrive for the whole message.
    auto end = relay.waitFor("stream_end", [&](const json& e) { return e["stream"] == id; });
    ASSERT_FALSE(end.is_null()) << "no reset of stream " << id;
    EXPECT_EQ(end["fin"], false);
    EXPECT_FALSE((*st)->write(seconds(1), data).has_value()) << "a reset stream takes data";
  }
  // The connection itself still works.
  auto small = (*conn)->openUniStream(seconds(5));
  // A new stream brings its own 1000 bytes of credit, so two bytes go through at once if the
  // stalled streams have not harmed the connection.
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE((*small)->write(seconds(5), bytesOf("ok")).has_value());
}

TEST_F(RelayQuicTest, QuietLiveRelayOutlivesTheIdleTimeout) {
  QuicRelayPeer relay(certs->sets["leaf"], {"--mode", "echo"});
  ASSERT_TRUE(relay.running());
  auto s = settingsFor(relay.port(), {pin("leaf")});
  // Three pings, at 300, 600 and 900 ms, fit into one idle period, so a single late ping does not
  // end the connection.
  s.limits.idleTimeout = std::chrono::milliseconds(1000);
  s.limits.keepAlive = std::chrono::milliseconds(300);
  auto conn = dial(s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Nothing to say for three idle time-outs: the pings keep it open.
  EXPECT_FALSE((*conn)->waitClosed(
      Context::withTimeout(Context::background(), std::chrono::milliseconds(3000))));
  // A round trip proves that the relay still answers. An open state alone could mean that a dead
  // connection has not been noticed yet.
  auto st = (*conn)->openBidiStream(seconds(5));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE((*st)->write(seconds(5), bytesOf("still here")).has_value());
  ASSERT_TRUE((*st)->closeWrite().has_value());
  auto back = readAll(**st, seconds(5));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back.value(), bytesOf("still here"));
}

TEST_F(RelayQuicTest, FinishedStreamsGiveTheirCreditBack) {
  QuicRelayPeer relay(certs->sets["leaf"], {"--mode", "echo"});
  ASSERT_TRUE(relay.running());
  auto s = settingsFor(relay.port(), {pin("leaf")});
  s.limits.maxBidiStreams = 10;  // the relay may open ten of each at a time
  s.limits.maxUniStreams = 10;
  auto conn = dial(s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Ours: 130 unidirectional streams one after the other, against the relay's 100.
  for (int i = 0; i < 130; ++i) {
    // From the 101st stream on, this succeeds only if the relay has given back the credit of
    // finished streams; otherwise it waits until its context ends.
    auto uni = (*conn)->openUniStream(seconds(10));
    ASSERT_TRUE(uni.has_value()) << i << ": " << uni.error().message();
    ASSERT_TRUE((*uni)->write(seconds(10), std::vector<uint8_t>{uint8_t(i)}).has_value());
    ASSERT_TRUE((*uni)->closeWrite().has_value());
  }
  // Streams opened by the client in one direction have the ids 2, 6, 10 and so on, so the 130th,
  // with index 129, is 129 * 4 + 2 = 518.
  auto last = relay.waitFor("uni", [](const json& e) { return e["stream"] == 129 * 4 + 2; });
  EXPECT_FALSE(last.is_null());
  // The relay's: 35 unidirectional streams, which we drop, and 35 bidirectional ones, each
  // queued at once; each one that ends makes room for the next.
  for (int i = 0; i < 35; ++i) relay.command(fmt::format("open-uni {:02x}", i));
  // Hex 22 is 34, the last of the 35 values. With room for ten at a time, the relay gets this far
  // only if the dropped streams were given back to it.
  EXPECT_FALSE(relay.waitFor("uni_open", [](const json& e) { return e["hex"] == "22"; }).is_null());
  for (int i = 0; i < 35; ++i) relay.command(fmt::format("open {:02x} fin", i));
  for (int i = 0; i < 35; ++i) {
    auto in = (*conn)->acceptBidiStream(seconds(10));
    ASSERT_TRUE(in.has_value()) << i << ": " << in.error().message();
    auto got = readAll(**in, seconds(10));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), std::vector<uint8_t>{uint8_t(i)});
    // A bidirectional stream is finished only when both halves are. Without this end of ours no
    // stream would free its place, and the relay could not open more than ten.
    ASSERT_TRUE((*in)->closeWrite().has_value());
  }
}

// Pending calls on a connection: a read, an accept, an open that waits for stream credit and
// a write that waits for flow-control credit.
struct Pending {
  // The tasks behind these futures use local variables of the test by reference, so each future is
  // collected with get() before its round ends.
  std::future<Status> write;
  std::future<Result<size_t>> read;
  std::future<Result<QuicStreamPtr>> accept;
  std::future<Result<QuicStreamPtr>> open;
};

// Four calls are left waiting for different things, then the connection is ended in one of three
// ways. All four must return promptly, with the connection's own reason and not that of their
// context.
TEST_F(RelayQuicTest, EndOfTheConnectionFailsPendingCalls) {
  enum class End { RelayCloses, WeClose, RelaySilent };
  for (End how : {End::RelayCloses, End::WeClose, End::RelaySilent}) {
    SCOPED_TRACE(static_cast<int>(how));
    QuicRelayPeer relay(certs->sets["leaf"],
                        {"--mode", "echo", "--stream-credit", "1000", "--no-extend"});
    ASSERT_TRUE(relay.running());
    auto s = settingsFor(relay.port(), {pin("leaf")});
    s.limits.idleTimeout = std::chrono::milliseconds(1500);
    s.limits.keepAlive = std::chrono::milliseconds(300);  // pings do not hide a silent relay
    auto conn = dial(s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    QuicConnPtr c = *conn;
    std::vector<QuicStreamPtr> held;
    for (int i = 0; i < 100; ++i) {  // the relay allows 100 bidirectional streams
      auto st = c->openBidiStream(seconds(5));
      ASSERT_TRUE(st.has_value()) << i << ": " << st.error().message();
      // Keeping the handles holds the streams open. That uses up the relay's allowance of 100, so
      // the next open has to wait.
      held.push_back(*st);
    }
    ASSERT_TRUE(held[0]->write(seconds(5), bytesOf("x")).has_value());
    auto ctx = seconds(60);
    uint8_t buf[16];
    // Takes the one echoed byte, after which the stream is empty and the read started below has
    // nothing to return.
    auto first = held[0]->read(ctx, buf);  // the echo of "x"
    ASSERT_TRUE(first.has_value());
    Pending p;
    // 20000 bytes against a credit of 1000 that is not renewed, so this write cannot complete.
    const std::vector<uint8_t> tooMuch(20000, 1);
    p.write = std::async(std::launch::async, [&] { return held[1]->write(ctx, tooMuch); });
    p.read = std::async(std::launch::async, [&] { return held[0]->read(ctx, buf); });
    p.accept = std::async(std::launch::async, [&] { return c->acceptBidiStream(ctx); });
    p.open = std::async(std::launch::async, [&] { return c->openBidiStream(ctx); });
    // The 300 ms shows that the open is waiting and also gives the other three tasks time to
    // start. The write can then be checked without a further wait.
    EXPECT_EQ(p.open.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the 101st stream opened";
    EXPECT_EQ(p.write.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a write beyond the credit finished";
    switch (how) {
      case End::RelayCloses:
        relay.command("close 7");
        break;
      case End::WeClose:
        c->close(0, "");
        break;
      case End::RelaySilent:
        relay.command("silent");
        break;
    }
    auto w = p.write.get();
    auto r = p.read.get();
    auto a = p.accept.get();
    auto o = p.open.get();
    ASSERT_FALSE(w.has_value());
    ASSERT_FALSE(r.has_value());
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(o.has_value());
    // The context still had most of its 60 seconds left, so it was the end of the connection that
    // released the calls.
    EXPECT_FALSE(ctx->done()) << "the calls waited for their context";
    EXPECT_TRUE(c->waitClosed(seconds(10)));
    auto why = c->closeError();
    ASSERT_TRUE(why.has_value());
    switch (how) {
      case End::RelayCloses:
        EXPECT_TRUE(why->is(errQuicClosed())) << why->message();
        EXPECT_THAT(why->message(), HasSubstr("0x7"));
        break;
      case End::WeClose:
        EXPECT_TRUE(why->is(errQuicClosed())) << why->message();
        break;
      case End::RelaySilent:
        EXPECT_TRUE(why->is(errQuicIdleTimeout())) << why->message();
        EXPECT_TRUE(isQuicTimeout(*why));
        break;
    }
    for (auto* e : {&w.error(), &r.error(), &a.error(), &o.error()}) {
      // Every caller must see the same text as closeError, whichever call it was waiting in.
      EXPECT_EQ(e->message(), why->message());
    }
    // No unidirectional stream has been opened on this connection, so missing stream credit cannot
    // be the cause: new opens are refused because the connection has ended.
    EXPECT_FALSE(c->openUniStream(seconds(1)).has_value());
    c->close(0, "");  // again: nothing happens
  }
}

}  // namespace
}  // namespace sd

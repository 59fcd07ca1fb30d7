// The test relay: a small QUIC server (ngtcp2 0.12 + GnuTLS) on 127.0.0.1 that plays the
// relay side of the relay route and reports what it sees as JSON lines. README.md beside
// this file lists its options, commands and reports. One thread: poll() on the UDP socket
// and standard input, with the connections' ngtcp2 timers as the poll time-out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

constexpr size_t kMaxPacket = 1452;
constexpr size_t kCidLen = 16;

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

constexpr ngtcp2_tstamp ms(uint64_t v) {
  return v * 1000000ull;
}

void emit(json j) {
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

std::string toHex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ' && c != ':' && c != '_') clean.push_back(c);
  }
  if (clean.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int a = nib(clean[i]), b = nib(clean[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

std::string base64(const std::string& s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (i + 1 == s.size()) {
    const uint32_t v = uint8_t(s[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

uint64_t be(const std::string& s, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | uint8_t(s[off + i]);
  return v;
}

struct Options {
  std::string cert, key;
  uint16_t port = 0;
  std::string alpn = "sorvel-relay/1";
  bool noAlpn = false;
  bool echo = false;
  std::optional<std::string> expectToken;
  std::string ack = std::string("\x01\x01", 2);
  bool noAck = false;
  uint64_t ackDelayMs = 0;
  bool ackFin = false;
  std::vector<std::string> qctrl;
  bool qctrlGiven = false;
  int caps = 2;
  bool noQctrl = false;
  bool qctrlFin = false;
  uint64_t qctrlDelayMs = 0;
  uint64_t streamCredit = 4 * 1024 * 1024;
  bool noExtend = false;
  bool closeAfterJoin = false;
  uint64_t closeAfter = 0;
  uint64_t closeCode = 0;
  bool silentAfterJoin = false;
  std::string payloadFile;
  uint64_t idleTimeoutMs = 60000;
  bool blackHole = false;
  bool closedPort = false;
};

Options opt;

struct TxChunks {
  std::deque<std::string> chunks;  // stable storage: ngtcp2 keeps pointers until acknowledged
  uint64_t end = 0;
  uint64_t sent = 0;
  size_t cur = 0;       // the chunk holding offset `sent`
  uint64_t curOff = 0;  // its stream offset
  bool finQueued = false;
  bool finSent = false;
  bool dead = false;
  void add(std::string s) {
    end += s.size();
    if (!s.empty()) chunks.push_back(std::move(s));
  }
};

enum class Kind { Join, Qctrl, ClientBidi, Uni };

struct SStream {
  int64_t id = 0;
  Kind kind = Kind::ClientBidi;
  std::string rx;
  uint64_t rxBytes = 0;
  bool fin = false;
  TxChunks tx;
  gnutls_hash_hd_t hash = nullptr;
  bool joinDone = false;
  bool creditBack = false;  // the client's stream credit for it has been returned
  ~SStream() {
    if (hash) gnutls_hash_deinit(hash, nullptr);
  }
};

struct SConn;
std::map<std::string, SConn*> cidMap;

struct SConn {
  int n = 0;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{};
  socklen_t localLen = 0;
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  std::vector<std::string> cids;
  std::map<int64_t, std::unique_ptr<SStream>> streams;
  bool handshakeReported = false;
  bool joined = false;
  int64_t joinStream = -1;
  std::optional<ngtcp2_tstamp> ackAt, qctrlAt;
  bool silent = false;
  bool dead = false;
  uint64_t envelopes = 0;
  std::optional<uint64_t> closeReq;      // close once what is queued has gone out
  bool silentReq = false;                // go silent likewise
  std::optional<ngtcp2_tstamp> flushBy;  // ... or at this time at the latest
  struct Open {
    std::string bytes;
    bool fin = false;
    bool uni = false;
  };
  std::deque<Open> opens;  // commands "open" and "open-uni"

  ~SConn() {
    for (auto& c : cids) cidMap.erase(c);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

int udpFd = -1;
gnutls_certificate_credentials_t cred = nullptr;
std::map<int, std::unique_ptr<SConn>> conns;
int nextConn = 1;
std::string lastPayload;

void savePayload(const std::string& payload) {
  lastPayload = payload;
  if (opt.payloadFile.empty()) return;
  const std::string tmp = opt.payloadFile + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) {
    emit({{"event", "error"}, {"error", std::string("payload file: ") + strerror(errno)}});
    return;
  }
  fwrite(payload.data(), 1, payload.size(), f);
  fclose(f);
  rename(tmp.c_str(), opt.payloadFile.c_str());
}

SStream* stream(SConn* c, int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

void sendTo(SConn* c, const uint8_t* data, size_t n) {
  ::sendto(udpFd, data, n, 0, reinterpret_cast<sockaddr*>(&c->remote), c->remoteLen);
}

void reportClosed(SConn* c, const char* by, const ngtcp2_connection_close_error* cc,
                  const std::string& extra = "") {
  json j{{"event", "closed"}, {"conn", c->n}, {"by", by}};
  if (cc) {
    j["error_type"] = cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                          ? "application"
                          : "transport";
    j["app_error"] = cc->error_code;
    j["reason"] = std::string(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
  }
  if (!extra.empty()) j["detail"] = extra;
  emit(j);
}

void closeConn(SConn* c, uint64_t code, const char* by = "local") {
  if (c->dead) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, nullptr, 0);
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize w =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
  if (w > 0) sendTo(c, buf, size_t(w));
  reportClosed(c, by, &cc);
  c->dead = true;
}

void failConn(SConn* c, int rv) {
  if (c->dead) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &cc, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize w =
      ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
  if (w > 0) sendTo(c, buf, size_t(w));
  reportClosed(c, "error", &cc, ngtcp2_strerror(rv));
  c->dead = true;
}

// --- stream contents ---

void handleJoin(SConn* c, SStream* s) {
  if (s->joinDone) return;
  const std::string& b = s->rx;
  std::optional<std::string> err;
  bool complete = false;
  if (b.size() >= 4) {
    const size_t tlen = be(b, 2, 2);
    if (b.size() >= 6 + tlen) {
      const size_t alen = be(b, 4 + tlen, 2);
      if (b.size() >= 6 + tlen + alen) {
        complete = true;
        const std::string token = b.substr(4, tlen);
        json j{{"event", "join"},          {"conn", c->n},          {"stream", s->id},
               {"version", uint8_t(b[0])}, {"role", uint8_t(b[1])}, {"token_len", tlen}};
        if (opt.expectToken) {
          j["token_match"] = token == *opt.expectToken;
        } else {
          j["token_match"] = nullptr;
        }
        j["attempt_id"] = b.substr(6 + tlen, alen);
        j["bytes"] = 6 + tlen + alen;
        emit(j);
        s->joinDone = true;
        c->joined = true;
        c->ackAt = nowTs() + ms(opt.ackDelayMs);
      }
    }
  }
  if (!complete && s->fin) {
    err = "the stream ended after " + std::to_string(b.size()) + " bytes, inside the join";
  }
  if (err) {
    s->joinDone = true;
    emit({{"event", "join_error"}, {"conn", c->n}, {"stream", s->id}, {"error", *err}});
  }
}

void handleEnvelope(SConn* c, SStream* s) {
  const std::string& b = s->rx;
  auto bad = [&](const std::string& why) {
    emit({{"event", "envelope_error"},
          {"conn", c->n},
          {"stream", s->id},
          {"error", why},
          {"bytes", b.size()}});
  };
  if (b.empty()) return bad("empty stream");
  if (b.size() < 1 + 22) return bad("shorter than lane byte and envelope header");
  const std::string payload = b.substr(23);
  const bool magic = payload.size() >= 8 && payload.compare(0, 4, "NTRS") == 0;
  const uint64_t frameSeq = be(b, 11, 2);
  const uint8_t codec = uint8_t(b[13]), flags = uint8_t(b[14]);
  const bool mirror = magic && be(payload, 4, 2) == frameSeq && uint8_t(payload[6]) == codec &&
                      uint8_t(payload[7]) == flags;
  c->envelopes++;
  savePayload(payload);  // before the report: a reader of the report finds the file
  emit({{"event", "envelope"},
        {"conn", c->n},
        {"stream", s->id},
        {"lane_byte", uint8_t(b[0])},
        {"version", uint8_t(b[1])},
        {"lane", uint8_t(b[2])},
        {"seq", be(b, 3, 8)},
        {"frame_seq", frameSeq},
        {"codec", codec},
        {"flags", flags},
        {"pts", be(b, 15, 8)},
        {"payload_len", payload.size()},
        {"magic_ok", magic},
        {"mirror_ok", mirror},
        {"count", c->envelopes}});
  if (opt.closeAfter && c->envelopes >= opt.closeAfter) c->closeReq = opt.closeCode;
}

void onData(SConn* c, SStream* s, const uint8_t* data, size_t len) {
  s->rxBytes += len;
  switch (s->kind) {
    case Kind::Join:
      s->rx.append(reinterpret_cast<const char*>(data), len);
      handleJoin(c, s);
      if (s->fin) emit({{"event", "stream_end"}, {"conn", c->n}, {"stream", s->id}, {"fin", true}});
      break;
    case Kind::Qctrl: {
      s->rx.append(reinterpret_cast<const char*>(data), len);
      if (len > 0) {
        json j{{"event", "hello_ack"}, {"conn", c->n}, {"stream", s->id}, {"hex", toHex(s->rx)}};
        if (s->rx.size() == 5 && s->rx.compare(0, 3, std::string("\x00\x03\x02", 3)) == 0) {
          j["version"] = uint8_t(s->rx[3]);
          j["caps"] = uint8_t(s->rx[4]);
        }
        emit(j);
      }
      if (s->fin) emit({{"event", "stream_end"}, {"conn", c->n}, {"stream", s->id}, {"fin", true}});
      break;
    }
    case Kind::ClientBidi:
      if (opt.echo) {
        if (len) s->tx.add(std::string(reinterpret_cast<const char*>(data), len));
        if (s->fin) {
          s->tx.finQueued = true;
          emit({{"event", "echo"}, {"conn", c->n}, {"stream", s->id}, {"bytes", s->rxBytes}});
        }
      } else if (s->fin) {
        emit({{"event", "stream_end"},
              {"conn", c->n},
              {"stream", s->id},
              {"fin", true},
              {"bytes", s->rxBytes}});
      }
      break;
    case Kind::Uni:
      if (opt.echo) {
        if (!s->hash) gnutls_hash_init(&s->hash, GNUTLS_DIG_SHA256);
        if (len) gnutls_hash(s->hash, data, len);
        if (s->fin) {
          unsigned char d[32];
          gnutls_hash_output(s->hash, d);
          emit({{"event", "uni"},
                {"conn", c->n},
                {"stream", s->id},
                {"bytes", s->rxBytes},
                {"sha256", toHex(std::string(reinterpret_cast<char*>(d), 32))}});
        }
      } else {
        s->rx.append(reinterpret_cast<const char*>(data), len);
        if (s->fin) handleEnvelope(c, s);
      }
      break;
  }
}

// --- callbacks ---

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<SConn*>(ref->user_data)->conn;
}

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* c = static_cast<SConn*>(user);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key(reinterpret_cast<char*>(cid->data), len);
  cidMap[key] = c;
  c->cids.push_back(key);
  return 0;
}

int streamOpenCb(ngtcp2_conn*, int64_t id, void* user) {
  auto* c = static_cast<SConn*>(user);
  auto s = std::make_unique<SStream>();
  s->id = id;
  if (!ngtcp2_is_bidi_stream(id)) {
    s->kind = Kind::Uni;
  } else if (!opt.echo && c->joinStream < 0) {
    s->kind = Kind::Join;
    c->joinStream = id;
  } else {
    s->kind = Kind::ClientBidi;
  }
  c->streams[id] = std::move(s);
  return 0;
}

int recvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* user, void*) {
  auto* c = static_cast<SConn*>(user);
  SStream* s = stream(c, id);
  if (!s) return 0;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->fin = true;
    // ngtcp2 keeps a finished stream of the client's open as long as the connection; its
    // credit goes back at its end instead.
    if (!ngtcp2_is_bidi_stream(id) && !s->creditBack) {
      s->creditBack = true;
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  onData(c, s, data, len);
  if (!opt.noExtend) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  }
  return 0;
}

int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* c = static_cast<SConn*>(user);
  emit({{"event", "stream_end"},
        {"conn", c->n},
        {"stream", id},
        {"fin", false},
        {"app_error", code}});
  return 0;
}

int streamCloseCb(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
  auto* c = static_cast<SConn*>(user);
  // Streams the client opened give their credit back.
  SStream* s = stream(c, id);
  if ((id & 1) == 0 && !(s && s->creditBack)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  c->streams.erase(id);
  return 0;
}

int handshakeCompletedCb(ngtcp2_conn*, void* user) {
  auto* c = static_cast<SConn*>(user);
  if (c->handshakeReported) return 0;
  c->handshakeReported = true;
  gnutls_datum_t sel{nullptr, 0};
  std::string alpn;
  if (gnutls_alpn_get_selected_protocol(c->tls, &sel) == 0) {
    alpn.assign(reinterpret_cast<char*>(sel.data), sel.size);
  }
  char name[256];
  size_t nameLen = sizeof name;
  unsigned int type = 0;
  std::string sni;
  if (gnutls_server_name_get(c->tls, name, &nameLen, &type, 0) == 0) sni.assign(name, nameLen);
  emit({{"event", "handshake"}, {"conn", c->n}, {"alpn", alpn}, {"sni", sni}});
  return 0;
}

// Runs a callback so that no exception reaches ngtcp2's C code.
template <auto Fn, class... Args>
int guarded(Args... args) {
  try {
    return Fn(args...);
  } catch (const std::exception& e) {
    fprintf(stderr, "quic_relay: callback: %s\n", e.what());
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// --- connections ---

SConn* accept(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen,
              const sockaddr_storage& local, socklen_t localLen) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  auto c = std::make_unique<SConn>();
  c->n = nextConn++;
  c->remote = from;
  c->remoteLen = fromLen;
  c->local = local;
  c->localLen = localLen;

  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_TICKETS) != 0) return nullptr;
  if (gnutls_priority_set_direct(c->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
      gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) {
    return nullptr;
  }
  if (!opt.noAlpn) {
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(opt.alpn.data()),
                     static_cast<unsigned int>(opt.alpn.size())};
    gnutls_alpn_set_protocols(c->tls, &p, 1, GNUTLS_ALPN_MANDATORY);
  }
  c->ref.get_conn = getConn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = guarded<newCidCb>;
  cb.stream_open = guarded<streamOpenCb>;
  cb.recv_stream_data = guarded<recvStreamDataCb>;
  cb.stream_reset = guarded<streamResetCb>;
  cb.stream_close = guarded<streamCloseCb>;
  cb.handshake_completed = guarded<handshakeCompletedCb>;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = nowTs();
  st.max_tx_udp_payload_size = kMaxPacket;

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
  tp.initial_max_stream_data_bidi_remote = opt.streamCredit;
  tp.initial_max_stream_data_uni = opt.streamCredit;
  tp.initial_max_data =
      opt.noExtend ? std::max<uint64_t>(opt.streamCredit * 4, 65536) : 64 * 1024 * 1024;
  tp.initial_max_streams_bidi = 100;
  tp.initial_max_streams_uni = 100;
  tp.max_idle_timeout = ms(opt.idleTimeoutMs);
  tp.active_connection_id_limit = 4;
  tp.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->localLen},
                   {reinterpret_cast<sockaddr*>(&c->remote), c->remoteLen},
                   nullptr};
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &tp, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    std::string key(reinterpret_cast<const char*>(id->data), id->datalen);
    cidMap[key] = c.get();
    c->cids.push_back(key);
  }
  SConn* raw = c.get();
  conns[raw->n] = std::move(c);
  return raw;
}

void writePackets(SConn* c) {
  if (c->dead || c->silent) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = nowTs();
  std::vector<int64_t> ids;
  for (auto& [id, s] : c->streams) ids.push_back(id);
  for (int64_t id : ids) {
    for (;;) {
      SStream* s = stream(c, id);
      if (!s || s->tx.dead) break;
      TxChunks& t = s->tx;
      const uint8_t* p = nullptr;
      size_t plen = 0;
      bool fin = false;
      if (t.sent < t.end) {
        while (t.sent >= t.curOff + t.chunks[t.cur].size()) t.curOff += t.chunks[t.cur++].size();
        const std::string& ch = t.chunks[t.cur];
        p = reinterpret_cast<const uint8_t*>(ch.data()) + (t.sent - t.curOff);
        plen = size_t(t.curOff + ch.size() - t.sent);
        fin = t.finQueued && t.curOff + ch.size() == t.end;
      } else if (t.finQueued && !t.finSent) {
        fin = true;
      } else {
        break;
      }
      ngtcp2_vec v{const_cast<uint8_t*>(p), plen};
      ngtcp2_ssize datalen = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
          c->conn, &ps.path, &pi, buf, sizeof buf, &datalen,
          fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE, id,
          plen ? &v : nullptr, plen ? 1 : 0, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) break;
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (SStream* s2 = stream(c, id)) s2->tx.dead = true;
          break;
        }
        failConn(c, int(n));
        return;
      }
      if (SStream* s2 = stream(c, id); s2 && datalen >= 0) {
        s2->tx.sent += uint64_t(datalen);
        if (fin && size_t(datalen) == plen) s2->tx.finSent = true;
      }
      if (n == 0) {
        ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
        return;
      }
      sendTo(c, buf, size_t(n));
    }
  }
  for (;;) {
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf, sizeof buf, &datalen,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) {
      failConn(c, int(n));
      return;
    }
    if (n == 0) break;
    sendTo(c, buf, size_t(n));
  }
  ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
}

// Opens a bidi stream towards the client: its id, -2 while the client's stream credit is
// used up, -1 on another failure.
int64_t openStream(SConn* c, const std::string& bytes, bool fin, bool uni = false) {
  int64_t id = -1;
  const int rv = uni ? ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr)
                     : ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return -2;
  if (rv != 0) {
    emit({{"event", "error"},
          {"conn", c->n},
          {"error", std::string("open stream: ") + ngtcp2_strerror(rv)}});
    return -1;
  }
  auto s = std::make_unique<SStream>();
  s->id = id;
  s->kind = Kind::Qctrl;
  s->tx.add(bytes);
  s->tx.finQueued = fin;
  c->streams[id] = std::move(s);
  emit({{"event", uni ? "uni_open" : "qctrl_open"},
        {"conn", c->n},
        {"stream", id},
        {"hex", toHex(bytes)},
        {"fin", fin}});
  return id;
}

// True when every stream has handed all its queued bytes (and FIN) to ngtcp2.
bool flushed(SConn* c) {
  for (auto& [id, s] : c->streams) {
    const TxChunks& t = s->tx;
    if (t.dead) continue;
    if (t.sent < t.end || (t.finQueued && !t.finSent)) return false;
  }
  return true;
}

// Timed steps of the script: the ack, then the control streams.
void runSteps(SConn* c) {
  if (c->dead || c->silent) return;
  const ngtcp2_tstamp now = nowTs();
  if (c->ackAt && *c->ackAt <= now) {
    c->ackAt.reset();
    if (!opt.noAck) {
      if (SStream* s = stream(c, c->joinStream)) {
        s->tx.add(opt.ack);
        s->tx.finQueued = opt.ackFin;
        emit({{"event", "ack"}, {"conn", c->n}, {"stream", s->id}, {"hex", toHex(opt.ack)}});
      }
    }
    if (opt.closeAfterJoin) {
      c->closeReq = opt.closeCode;
    } else if (!opt.noQctrl && !opt.noAck) {  // a relay that does not answer greets no one
      c->qctrlAt = now + ms(opt.qctrlDelayMs);
    } else if (opt.silentAfterJoin) {
      c->silentReq = true;
    }
  }
  if (c->qctrlAt && *c->qctrlAt <= now) {
    c->qctrlAt.reset();
    std::vector<std::string> script = opt.qctrl;
    if (!opt.qctrlGiven) script = {std::string("\x01\x00\x03\x01\x01", 5) + char(opt.caps)};
    for (const std::string& bytes : script) {
      if (openStream(c, bytes, opt.qctrlFin) == -2) {
        emit({{"event", "error"}, {"conn", c->n}, {"error", "open stream: no stream credit"}});
      }
    }
    if (opt.silentAfterJoin) c->silentReq = true;
  }
  // Opened in order as the client's stream credit allows.
  while (!c->opens.empty()) {
    const SConn::Open& o = c->opens.front();
    if (openStream(c, o.bytes, o.fin, o.uni) == -2) break;
    c->opens.pop_front();
  }
  if (c->closeReq || c->silentReq) {
    // Pacing may still hold back what was queued (an ack, say): let it go out first.
    writePackets(c);
    if (c->dead) return;
    if (!c->flushBy) c->flushBy = now + ms(1000);
    if (!flushed(c) && now < *c->flushBy) return;
    if (c->closeReq) {
      closeConn(c, *c->closeReq);
    } else {
      c->silent = true;
    }
  }
}

void readPackets(const sockaddr_storage& local, socklen_t localLen) {
  uint8_t buf[65536];
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf, size_t(n), kCidLen) != 0) continue;
    SConn* c = nullptr;
    auto it = cidMap.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cidMap.end()) {
      c = it->second;
    } else {
      c = accept(buf, size_t(n), from, fromLen, local, localLen);
      if (!c) continue;
    }
    if (c->dead || c->silent) continue;
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local), c->localLen},
                     {reinterpret_cast<sockaddr*>(&from), fromLen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, buf, size_t(n), nowTs());
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(c->conn, &cc);
      reportClosed(c, "peer", &cc);
      c->dead = true;
    } else if (rv != 0) {
      failConn(c, rv);
    }
  }
}

void command(const std::string& line, bool& quit) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(uint8_t(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !isspace(uint8_t(line[j]))) ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  if (w.empty()) return;
  SConn* newest = nullptr;
  for (auto& [n, c] : conns) {
    if (!c->dead) newest = c.get();
  }
  if (w[0] == "quit") {
    quit = true;
  } else if (w[0] == "payload") {
    emit({{"event", "payload"}, {"b64", base64(lastPayload)}});
  } else if (w[0] == "close") {
    const uint64_t code = w.size() > 1 ? std::stoull(w[1]) : 0;
    for (auto& [n, c] : conns) {
      if (!c->dead && !c->silent) c->closeReq = code;
    }
  } else if (w[0] == "silent") {
    for (auto& [n, c] : conns) c->silentReq = true;
  } else if ((w[0] == "open" || w[0] == "open-uni") && w.size() >= 2) {
    auto bytes = fromHex(w[1] == "-" ? "" : w[1]);
    if (!bytes) {
      emit({{"event", "error"}, {"error", "open: bad hex"}});
    } else if (!newest) {
      emit({{"event", "error"}, {"error", "open: no connection"}});
    } else {
      const bool uni = w[0] == "open-uni";
      newest->opens.push_back({*bytes, uni || (w.size() > 2 && w[2] == "fin"), uni});
    }
  } else {
    emit({{"event", "error"}, {"error", "unknown command: " + w[0]}});
  }
}

bool parseArgs(int argc, char** argv) {
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      fprintf(stderr, "quic_relay: %s needs a value\n", argv[i]);
      exit(2);
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cert")
      opt.cert = need(i);
    else if (a == "--key")
      opt.key = need(i);
    else if (a == "--port")
      opt.port = uint16_t(std::stoul(need(i)));
    else if (a == "--alpn")
      opt.alpn = need(i);
    else if (a == "--no-alpn")
      opt.noAlpn = true;
    else if (a == "--mode") {
      std::string m = need(i);
      if (m != "join" && m != "echo") return false;
      opt.echo = m == "echo";
    } else if (a == "--expect-token")
      opt.expectToken = need(i);
    else if (a == "--ack") {
      auto b = fromHex(need(i));
      if (!b) return false;
      opt.ack = *b;
    } else if (a == "--no-ack")
      opt.noAck = true;
    else if (a == "--ack-delay-ms")
      opt.ackDelayMs = std::stoull(need(i));
    else if (a == "--ack-fin")
      opt.ackFin = true;
    else if (a == "--qctrl") {
      auto b = fromHex(need(i));
      if (!b) return false;
      opt.qctrl.push_back(*b);
      opt.qctrlGiven = true;
    } else if (a == "--caps")
      opt.caps = std::stoi(need(i), nullptr, 0);
    else if (a == "--no-qctrl")
      opt.noQctrl = true;
    else if (a == "--qctrl-fin")
      opt.qctrlFin = true;
    else if (a == "--qctrl-delay-ms")
      opt.qctrlDelayMs = std::stoull(need(i));
    else if (a == "--stream-credit")
      opt.streamCredit = std::stoull(need(i));
    else if (a == "--no-extend")
      opt.noExtend = true;
    else if (a == "--close-after-join")
      opt.closeAfterJoin = true;
    else if (a == "--close-after")
      opt.closeAfter = std::stoull(need(i));
    else if (a == "--close-code")
      opt.closeCode = std::stoull(need(i));
    else if (a == "--silent-after-join")
      opt.silentAfterJoin = true;
    else if (a == "--payload-file")
      opt.payloadFile = need(i);
    else if (a == "--idle-timeout-ms")
      opt.idleTimeoutMs = std::stoull(need(i));
    else if (a == "--black-hole")
      opt.blackHole = true;
    else if (a == "--closed-port")
      opt.closedPort = true;
    else {
      fprintf(stderr, "quic_relay: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

int bindUdp(sockaddr_storage& local, socklen_t& localLen) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opt.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  localLen = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  return fd;
}

uint16_t portOf(const sockaddr_storage& s) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
}

// Reads what standard input has; false at its end.
bool readStdin(std::string& pending, bool& quit) {
  char buf[4096];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, size_t(n));
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    try {
      command(line, quit);
    } catch (const std::exception& e) {
      emit({{"event", "error"}, {"error", std::string("command: ") + e.what()}});
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (!parseArgs(argc, argv)) return 2;
  } catch (const std::exception& e) {
    fprintf(stderr, "quic_relay: bad option value: %s\n", e.what());
    return 2;
  }
  sockaddr_storage local{};
  socklen_t localLen = 0;
  udpFd = bindUdp(local, localLen);
  if (udpFd < 0) {
    fprintf(stderr, "quic_relay: bind: %s\n", strerror(errno));
    return 1;
  }
  const uint16_t port = portOf(local);
  std::string pending;
  bool quit = false;

  if (opt.closedPort || opt.blackHole) {
    if (opt.closedPort) {
      ::close(udpFd);
      udpFd = -1;
    }
    emit({{"event", "listening"}, {"port", port}});
    while (!quit) {
      pollfd fds[2] = {{0, POLLIN, 0}, {udpFd, POLLIN, 0}};
      if (::poll(fds, udpFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        if (!readStdin(pending, quit)) break;
      }
      if (udpFd >= 0 && (fds[1].revents & POLLIN)) {
        uint8_t buf[65536];
        while (::recv(udpFd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
    }
    return 0;
  }

  if (opt.cert.empty() || opt.key.empty()) {
    fprintf(stderr, "quic_relay: --cert and --key are required\n");
    return 2;
  }
  if (gnutls_certificate_allocate_credentials(&cred) != 0 ||
      gnutls_certificate_set_x509_key_file2(cred, opt.cert.c_str(), opt.key.c_str(),
                                            GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
    fprintf(stderr, "quic_relay: cannot load %s / %s\n", opt.cert.c_str(), opt.key.c_str());
    return 1;
  }
  emit({{"event", "listening"}, {"port", port}});

  bool stdinOpen = true;
  while (!quit) {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& [n, c] : conns) {
      if (c->dead || c->silent) continue;
      next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
      if (c->ackAt) next = std::min(next, *c->ackAt);
      if (c->qctrlAt) next = std::min(next, *c->qctrlAt);
      if (c->closeReq || c->silentReq) next = std::min(next, nowTs() + ms(2));
    }
    const ngtcp2_tstamp now = nowTs();
    int timeout = -1;
    if (next != UINT64_MAX) {
      timeout = next <= now ? 0 : int(std::min<uint64_t>((next - now + 999999) / 1000000, 60000));
    }
    pollfd fds[2] = {{udpFd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      if (!readStdin(pending, quit)) break;  // the driver went away
    }
    if (fds[0].revents & POLLIN) readPackets(local, localLen);
    for (auto& [n, c] : conns) {
      if (c->dead || c->silent) continue;
      runSteps(c.get());
      if (c->dead) continue;
      if (nowTs() >= ngtcp2_conn_get_expiry(c->conn)) {
        const int rv = ngtcp2_conn_handle_expiry(c->conn, nowTs());
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
          reportClosed(c.get(), "idle", nullptr);
          c->dead = true;
          continue;
        }
        if (rv != 0) {
          failConn(c.get(), rv);
          continue;
        }
      }
      writePackets(c.get());
    }
    for (auto it = conns.begin(); it != conns.end();) {
      it = it->second->dead ? conns.erase(it) : std::next(it);
    }
  }
  conns.clear();
  gnutls_certificate_free_credentials(cred);
  return 0;
}

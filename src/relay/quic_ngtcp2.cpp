// dialQuic over ngtcp2 (0.12) with GnuTLS. One io thread per connection owns the ngtcp2
// connection, the TLS session and the connected UDP socket; callers only queue requests and
// wait on shared state under one lock. The io thread sleeps in poll() on the socket and an
// eventfd until the next ngtcp2 expiry.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log_format.h"
#include "relay/quic_conn.h"

namespace sd {

namespace {

// Sizes the stack buffers in writePackets and sendClose and caps the UDP payload ngtcp2 may build,
// so the three have to change together.
constexpr size_t kMaxPacket = 1452;
// Passed to ngtcp2 as its handshake timeout, which comes back as errQuicHandshakeTimeout. The name
// lookup runs before the ngtcp2 connection exists, so only the dial's context limits it.
constexpr auto kHandshakeBound = std::chrono::seconds(10);

// Every timestamp given to ngtcp2 comes from here, because run() compares its expiries with this
// same clock.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// The shared identity behind a socket error, or none.
const Error* errnoIdentity(int err) {
  // The pointers refer to function-local statics, so they stay valid after the return. Null means
  // the error has text only.
  switch (err) {
    case ECONNREFUSED:
      return &errQuicConnRefused();
    case EHOSTUNREACH:
      return &errQuicHostUnreachable();
    case ENETUNREACH:
      return &errQuicNetUnreachable();
    default:
      return nullptr;
  }
}

// Keeps the failing call in the text and the shared identity beside it: a refused connect reads as
// "quic: connect: ..." and still matches errQuicConnRefused.
Error socketError(std::string_view op, int err) {
  std::string text = fmt::format("quic: {}: {}", op, std::strerror(err));
  if (const Error* id = errnoIdentity(err)) return Error(std::move(text), *id);
  return Error(std::move(text));
}

bool isIPLiteral(const std::string& host) {
  // Large enough for either family, and used only as scratch space: the parsed address is thrown
  // away, just the success of the parse counts.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string transportErrorText(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return fmt::format("application error 0x{:x} ({})", cc.error_code, goQuoteCut(reason));
  }
  // QUIC carries a TLS alert in the low byte of codes 0x100 to 0x1ff. For 0x178 the mask leaves
  // 0x100, so the code is a crypto error, and the low byte 0x78 is alert 120, whose name goes into
  // the text.
  if ((cc.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<gnutls_alert_description_t>(cc.error_code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    return fmt::format("CRYPTO_ERROR 0x{:x} ({})", cc.error_code, name ? name : "unknown alert");
  }
  return fmt::format("transport error 0x{:x} ({})", cc.error_code, goQuoteCut(reason));
}

// Received bytes waiting for the reader, in the chunks they arrived in.
struct RxBuffer {
  std::deque<std::vector<uint8_t>> chunks;
  size_t frontOff = 0;  // bytes of chunks.front() already read
  size_t size = 0;

  bool empty() const { return size == 0; }
  void append(const uint8_t* data, size_t len) {
    // A frame can carry only a FIN, with no bytes; it needs no chunk.
    if (len == 0) return;
    chunks.emplace_back(data, data + len);
    size += len;
  }
  // Copies across chunk boundaries and drops each chunk once it is used up. With chunks of 5 and 3
  // bytes and room for 6, it copies 5, pops the first chunk, copies 1 more, and leaves frontOff at
  // 1 and size at 2.
  size_t take(std::span<uint8_t> out) {
    size_t n = 0;
    while (n < out.size() && !chunks.empty()) {
      const std::vector<uint8_t>& c = chunks.front();
      const size_t k = std::min(out.size() - n, c.size() - frontOff);
      std::memcpy(out.data() + n, c.data() + frontOff, k);
      n += k;
      frontOff += k;
      if (frontOff == c.size()) {
        chunks.pop_front();
        frontOff = 0;
      }
    }
    size -= n;
    return n;
  }
};

// Stream state shared between the io thread and the callers (under Conn::mu_).
struct StreamState {
  int64_t id = -1;
  bool local = false;
  bool bidi = false;
  // receiving
  RxBuffer rx;
  // Set when the peer's FIN arrives, possibly while rx still holds bytes; streamRead hands those
  // out before it reports the end.
  bool rxFin = false;
  std::optional<Error> rxErr;  // reset by the peer, cancelled, or the connection ended
  uint64_t consumed = 0;       // bytes read by callers, not yet returned as credit
  // sending: chunks kept until the peer acknowledged them (ngtcp2 does not copy)
  std::deque<std::vector<uint8_t>> tx;
  // The offsets keep the order txBase <= txAcked <= txSent <= txEnd. Bytes from txBase to txSent
  // may still be read by ngtcp2 for a retransmission, so their chunks must neither move nor go.
  uint64_t txBase = 0;   // stream offset of tx.front()
  uint64_t txEnd = 0;    // offset after everything queued
  uint64_t txSent = 0;   // offset handed to ngtcp2
  uint64_t txAcked = 0;  // offset acknowledged
  bool finQueued = false;
  bool finSent = false;
  std::optional<Error> txErr;         // writes fail from now on
  std::optional<uint64_t> shutWrite;  // the io thread resets our direction with this code
  std::optional<uint64_t> shutBoth;   // the io thread stops both directions with this code
  bool closed = false;                // ngtcp2 forgot the stream
  bool creditBack = false;            // (io thread) the peer's stream credit was returned
};

using StreamPtr = std::shared_ptr<StreamState>;

// Shared by the waiting caller and the io thread, since either may let go of it first. The io
// thread fills result or err under mu_; a caller whose context ends sets abandoned instead.
struct OpenRequest {
  bool bidi = false;
  bool abandoned = false;
  StreamPtr result;
  std::optional<Error> err;
};

class Conn;

// A thin handle that forwards to Conn. Its shared pointer keeps the Conn, and with it the io
// thread and the socket, alive for as long as any stream handle exists.
class Stream final : public QuicStream {
 public:
  Stream(std::shared_ptr<Conn> conn, StreamPtr st) : conn_(std::move(conn)), st_(std::move(st)) {}
  int64_t id() const override { return st_->id; }
  Result<size_t> read(const ContextPtr& ctx, std::span<uint8_t> buf) override;
  Status write(const ContextPtr& ctx, std::span<const uint8_t> data) override;
  Status closeWrite() override;
  void cancel(uint64_t appErrorCode) override;

 private:
  std::shared_ptr<Conn> conn_;
  StreamPtr st_;
};

// Callers reach the io thread through closeReq_, opens_ and streams_, followed by wake(); answers
// come back through the shared state and cv_. mu_ must not be held across a call into the ngtcp2
// connection, because the callbacks that such a call can run take mu_ themselves and the mutex is
// not recursive.
class Conn final : public QuicConn, public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(QuicDialSettings settings) : settings_(std::move(settings)) {}
  ~Conn() override;

  Status start(const ContextPtr& ctx);

  Result<QuicStreamPtr> openBidiStream(const ContextPtr& ctx) override { return open(ctx, true); }
  Result<QuicStreamPtr> openUniStream(const ContextPtr& ctx) override { return open(ctx, false); }
  Result<QuicStreamPtr> acceptBidiStream(const ContextPtr& ctx) override;
  void close(uint64_t appErrorCode, std::string_view reason) override;
  std::optional<Error> closeError() const override;
  bool waitClosed(const ContextPtr& ctx) const override;

  // For the streams.
  Result<size_t> streamRead(const StreamPtr& st, const ContextPtr& ctx, std::span<uint8_t> buf);
  Status streamWrite(const StreamPtr& st, const ContextPtr& ctx, std::span<const uint8_t> data);
  Status streamCloseWrite(const StreamPtr& st);
  void streamCancel(const StreamPtr& st, uint64_t code);

 private:
  Result<QuicStreamPtr> open(const ContextPtr& ctx, bool bidi);

  // Waits on cv_ (lock held) until `pred` holds or ctx ends; false when ctx ended first.
  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, Pred pred) const;

  void wake();
  // --- io thread only ---
  Status setupSocket(const ContextPtr& ctx);
  Status setupTLS();
  Status setupQuic();
  void run();
  void finish(const Error& why);  // lock held
  bool handleRequests();          // false when the connection must end
  Status readPackets();
  Status writePackets();
  Status sendPacket(const uint8_t* data, size_t n);
  void sendClose(const ngtcp2_connection_close_error& cc);
  Error errorFromLib(int rv, std::string_view op);
  void onHandshakeDone();

  // ngtcp2 / GnuTLS callbacks (io thread; none throws).
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t len, void* user, void* suser);
  static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                     void* suser);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* user);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                           void* suser);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* user,
                           void* suser);
  static int onStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void* suser);
  static int onExtendStreams(ngtcp2_conn*, uint64_t maxStreams, void* user);
  static int onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t maxData, void* user,
                                void* suser);
  static int onHandshakeCompleted(ngtcp2_conn*, void* user);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                               void* user);
  static int onVerifyPeer(gnutls_session_t session);

  // Const, so both threads read it without the lock.
  const QuicDialSettings settings_;

  // io-thread state
  int fd_ = -1;
  // Created before the io thread starts and closed only after it was joined, so wake() can use it
  // without the lock.
  int wakeFd_ = -1;
  // Both addresses are fixed once the socket is connected; each ngtcp2_path built later points at
  // them.
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  // The TLS session keeps a pointer to this member, so the Conn must stay at one address for the
  // life of the session.
  ngtcp2_crypto_conn_ref connRef_{};
  // Why the peer check refused. errorFromLib prefers it to the bare TLS alert that ngtcp2 would
  // report.
  std::optional<Error> verifyErr_;
  std::map<int64_t, StreamPtr> ioStreams_;  // every stream ngtcp2 knows
  // Set inside an ngtcp2 callback and acted on in run() after readPackets has returned.
  bool handshakeSeen_ = false;

  std::thread io_;
  // Serializes the callers that join the thread. It is separate from mu_ because the io thread
  // needs mu_ to finish while close() waits for it.
  std::mutex joinMu_;

  // shared state
  mutable std::mutex mu_;
  // One condition variable serves every kind of waiter, so wakeups use notify_all and each waiter
  // tests its own predicate.
  mutable std::condition_variable cv_;
  bool established_ = false;
  // Can be set before ended_ when the server chose the wrong protocol, so a reader that wants the
  // final reason has to look at ended_ first.
  std::optional<Error> closeErr_;
  bool ended_ = false;  // the io thread has left its loop
  // Holds the first close request; later ones do not replace its code or reason.
  std::optional<std::pair<uint64_t, std::string>> closeReq_;
  std::deque<std::shared_ptr<OpenRequest>> opens_;
  // Bidirectional streams opened by the peer that no caller has taken yet.
  std::deque<StreamPtr> accepts_;
  std::map<int64_t, StreamPtr> streams_;  // streams with work for the io thread, by id
  bool streamsChanged_ = false;
};

// --- waiting ---

template <class Pred>
bool Conn::waitLocked(std::unique_lock<std::mutex>& lk, const ContextPtr& ctx, Pred pred) const {
  // The predicate comes before the context, so a result that is already there is returned even
  // when the context has ended.
  if (pred()) return true;
  if (ctx->done()) return false;
  // The context callback takes mu_. With the lock held here, a callback that ran during
  // registration would deadlock; the same goes for the removal below.
  lk.unlock();
  const uint64_t id = ctx->onDone([this] {
    { std::lock_guard g(mu_); }
    // Taking and releasing mu_ first closes a gap: a waiter that found the context still live is
    // inside wait() by the time the lock is free, so this notification cannot slip in between its
    // test and its sleep.
    cv_.notify_all();
  });
  lk.lock();
  while (!pred() && !ctx->done()) cv_.wait(lk);
  const bool ok = pred();
  lk.unlock();
  ctx->removeOnDone(id);
  lk.lock();
  // The lock was released for removeOnDone, and the predicate may have become true meanwhile; that
  // still counts as success.
  return ok || pred();
}

void Conn::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // The eventfd adds up writes until they are read, so a wake sent while the io thread is not yet
  // in poll() makes the next poll() return at once. If the counter were full, the write would fail
  // but a wake would already be pending.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// --- name lookup ---

// A lookup glibc runs on its own threads (getaddrinfo_a), so that the dial's context bounds
// it. A lookup whose caller gave up is kept here until glibc has finished with it.
struct Lookup {
  // cb points into these strings and hints, so a Lookup must keep its address while glibc works on
  // it. It lives behind a unique_ptr for that reason: moving the pointer into abandoned does not
  // move the object.
  std::string host, port;
  addrinfo hints{};
  gaicb cb{};
};

std::mutex abandonedMu;
std::vector<std::unique_ptr<Lookup>> abandoned;

// Called at the start of each lookup, so a finished leftover is freed by the next dial and not by
// a thread of its own.
void reapAbandoned() {
  std::lock_guard lk(abandonedMu);
  std::erase_if(abandoned, [](const std::unique_ptr<Lookup>& l) {
    // Still in use by glibc: freeing it now would leave the resolver writing to released memory.
    if (gai_error(&l->cb) == EAI_INPROGRESS) return false;
    if (l->cb.ar_result) freeaddrinfo(l->cb.ar_result);
    return true;
  });
}

// getaddrinfo's result for host:port, or its EAI_ code; EAI_INPROGRESS when ctx ended first.
int lookup(const ContextPtr& ctx, const std::string& host, uint16_t port, addrinfo** out) {
  reapAbandoned();
  auto l = std::make_unique<Lookup>();
  l->host = host;
  l->port = std::to_string(port);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_DGRAM;
  l->hints.ai_protocol = IPPROTO_UDP;
  unsigned char literal[sizeof(in6_addr)];
  // A literal needs no resolver, so it skips the asynchronous path and the polling that goes with
  // it.
  if (inet_pton(AF_INET, host.c_str(), literal) == 1 ||
      inet_pton(AF_INET6, host.c_str(), literal) == 1) {
    l->hints.ai_flags = AI_NUMERICHOST;  // nothing to wait for
    return getaddrinfo(host.c_str(), l->port.c_str(), &l->hints, out);
  }
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow the threads glibc starts for getaddrinfo_a (the process
  // crashes in them), so its build waits for the lookup instead.
  return getaddrinfo(host.c_str(), l->port.c_str(), &l->hints, out);
#endif
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_service = l->port.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  if (const int rv = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rv != 0) return rv;
  for (;;) {
    const int st = gai_error(&l->cb);
    // The request is over. On success the address list passes to the caller, who frees it; on
    // failure the caller gets null and the code.
    if (st != EAI_INPROGRESS) {
      *out = st == 0 ? l->cb.ar_result : nullptr;
      if (st != 0 && l->cb.ar_result) freeaddrinfo(l->cb.ar_result);
      return st;
    }
    if (ctx->done()) {
      // Cancelling works only for a request that has not started. One that is already running
      // still reports EAI_INPROGRESS, and its memory has to outlive this call, so it moves to the
      // abandoned list.
      gai_cancel(&l->cb);
      if (gai_error(&l->cb) == EAI_INPROGRESS) {
        std::lock_guard lk(abandonedMu);
        abandoned.push_back(std::move(l));
      } else if (l->cb.ar_result) {
        freeaddrinfo(l->cb.ar_result);
      }
      // Doubles as the sign that the context ended; setupSocket turns it into the context's error.
      return EAI_INPROGRESS;
    }
    // Waits at most 20 ms at a time, so the end of the context is noticed within about that long,
    // and a finished lookup ends the wait early.
    const timespec step{0, 20 * 1000 * 1000};
    const gaicb* wait[1] = {&l->cb};
    gai_suspend(wait, 1, &step);
  }
}

// --- setup ---

Status Conn::setupSocket(const ContextPtr& ctx) {
  addrinfo* res = nullptr;
  const int gai = lookup(ctx, settings_.host, settings_.port, &res);
  if (gai == EAI_INPROGRESS) {
    return fail(Error::wrap(fmt::format("quic: lookup {}", goQuoteCut(settings_.host)),
                            ctx->err().value_or(errCanceled())));
  }
  if (gai != 0) {
    const std::string why = gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai);
    return fail(Error(fmt::format("quic: lookup {}: {}", goQuoteCut(settings_.host), why),
                      errQuicNameResolution()));
  }
  // Addresses are tried in the order of the lookup and the first usable one is kept. last holds
  // the most recent failure and is reported only when no address worked.
  std::optional<Error> last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = socketError("socket", errno);
      continue;
    }
    // Connecting a UDP socket sends nothing; it picks the route and local address and fixes the
    // peer. Success therefore does not show that a server answers: a refusal surfaces later from
    // send or recv, and the remaining addresses are not tried then.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = socketError("connect", errno);
      ::close(fd);
      continue;
    }
    // getsockname overwrites the length with the real one, so it is set back to the full size for
    // every attempt.
    localLen_ = sizeof local_;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &localLen_) != 0) {
      last = socketError("getsockname", errno);
      ::close(fd);
      continue;
    }
    std::memcpy(&remote_, ai->ai_addr, ai->ai_addrlen);
    remoteLen_ = ai->ai_addrlen;
    // Larger buffers are only a request: the kernel may grant less, and the results are ignored
    // because the connection works without them.
    const int buf = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (fd_ < 0) return fail(last.value_or(Error("quic: no address to dial")));
  return {};
}

Status Conn::setupTLS() {
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv == 0) rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  if (rv != 0) return fail(fmt::format("quic: tls init: {}", gnutls_strerror(rv)));
  // TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
  rv = gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                  nullptr);
  if (rv == 0 && ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) rv = -1;
  if (rv == 0) rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return fail(fmt::format("quic: tls setup: {}", gnutls_strerror(rv)));
  // ngtcp2's TLS glue finds the connection through this reference. It goes through getConn, and
  // not a stored pointer, because conn_ is created only later, in setupQuic.
  connRef_.get_conn = &Conn::getConn;
  connRef_.user_data = this;
  gnutls_session_set_ptr(tls_, &connRef_);
  // The pin check replaces chain verification: no trust store, no gnutls_session_set_verify_cert.
  gnutls_session_set_verify_function(tls_, &Conn::onVerifyPeer);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(settings_.alpn.data())),
                       static_cast<unsigned int>(settings_.alpn.size())};
  // Exactly one protocol is offered. onHandshakeDone still compares the outcome, so a server that
  // picks none is caught there too.
  rv = gnutls_alpn_set_protocols(tls_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return fail(fmt::format("quic: alpn: {}", gnutls_strerror(rv)));
  // The TLS server name extension carries DNS names only, so an IP literal or an empty name is
  // left out.
  if (!settings_.serverName.empty() && !isIPLiteral(settings_.serverName)) {
    rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, settings_.serverName.data(),
                                settings_.serverName.size());
    if (rv != 0) return fail(fmt::format("quic: server name: {}", gnutls_strerror(rv)));
  }
  return {};
}

Status Conn::setupQuic() {
  // The ngtcp2_crypto helpers cover keys, packet protection, Retry and version negotiation. The
  // Conn callbacks below cover randomness, connection ids, stream events and the end of the
  // handshake.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Conn::onRand;
  cb.get_new_connection_id = &Conn::onNewConnectionId;
  cb.recv_stream_data = &Conn::onRecvStreamData;
  cb.acked_stream_data_offset = &Conn::onAcked;
  cb.stream_open = &Conn::onStreamOpen;
  cb.stream_close = &Conn::onStreamClose;
  cb.stream_reset = &Conn::onStreamReset;
  cb.stream_stop_sending = &Conn::onStopSending;
  cb.extend_max_local_streams_bidi = &Conn::onExtendStreams;
  cb.extend_max_local_streams_uni = &Conn::onExtendStreams;
  cb.extend_max_stream_data = &Conn::onExtendStreamData;
  cb.handshake_completed = &Conn::onHandshakeCompleted;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  // Has to come from the same clock as the later timestamps, since ngtcp2 measures its timers from
  // it.
  st.initial_ts = nowTs();
  st.max_tx_udp_payload_size = kMaxPacket;
  st.handshake_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeBound).count();

  const QuicTransportLimits& lim = settings_.limits;
  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  // These limits are announced to the peer and bound what it may send: on streams we open (local),
  // on bidirectional streams it opens (remote) and on its unidirectional streams. The two
  // max_streams values below bound how many it may open.
  tp.initial_max_stream_data_bidi_local = lim.streamWindow;
  tp.initial_max_stream_data_bidi_remote = lim.streamWindow;
  tp.initial_max_stream_data_uni = lim.streamWindow;
  tp.initial_max_data = lim.connectionWindow;
  tp.initial_max_streams_bidi = lim.maxBidiStreams;
  tp.initial_max_streams_uni = lim.maxUniStreams;
  tp.max_idle_timeout =
      std::chrono::duration_cast<std::chrono::nanoseconds>(lim.idleTimeout).count();
  tp.active_connection_id_limit = 4;

  ngtcp2_cid dcid, scid;
  // The server has not chosen an id yet, so the first packets carry a random one. QUIC asks for at
  // least 8 unpredictable bytes here, because the initial keys are derived from it.
  dcid.datalen = 18;
  scid.datalen = 16;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return fail("quic: random connection id");
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                   {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                   nullptr};
  // this becomes the user pointer of every callback, so the Conn has to outlive conn_; the
  // destructor deletes conn_ itself.
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st,
                                        &tp, nullptr, this);
  if (rv != 0) return fail(fmt::format("quic: client: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Zero leaves keep-alive off, and a quiet connection then ends at the idle timeout.
  if (lim.keepAlive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, std::chrono::duration_cast<std::chrono::nanoseconds>(lim.keepAlive).count());
  }
  return {};
}

Status Conn::start(const ContextPtr& ctx) {
  // The order matters: the eventfd must exist before anyone can wake the thread, setupQuic needs
  // the addresses from setupSocket and the session from setupTLS, and the thread starts last
  // because from then on it owns all of them. A step that fails returns at once and leaves the
  // release to the destructor.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail(socketError("eventfd", errno));
  if (auto s = setupSocket(ctx); !s) return s;
  if (auto s = setupTLS(); !s) return s;
  if (auto s = setupQuic(); !s) return s;
  io_ = std::thread([this] {
    // Linux limits a thread name to 15 characters; a longer one would be rejected.
    pthread_setname_np(pthread_self(), "sd-quic-io");
    run();
  });
  std::unique_lock lk(mu_);
  const bool settled = waitLocked(lk, ctx, [this] { return established_ || ended_; });
  // A connection that came up just as the context ended is still handed out.
  if (established_) return {};
  std::optional<Error> why = closeErr_;
  lk.unlock();
  if (!settled) {
    const Error ctxErr = ctx->err().value_or(errCanceled());
    // Asks the io thread to close and joins it, so the peer can be told and no thread is left
    // behind when the dial returns.
    close(0, "");
    return fail(Error::wrap("quic: dial", ctxErr));
  }
  close(0, "");
  return fail(why.value_or(Error("quic: dial failed")));
}

// --- io thread ---

void Conn::finish(const Error& why) {
  // The first reason wins. A requested close gets here twice, from handleRequests and again at the
  // end of run(), and the second call must not change what callers were told.
  if (!closeErr_) closeErr_ = why;
  ended_ = true;
  // Clearing opens_ alone would leave the callers in open() waiting; the error is what lets them
  // go.
  for (auto& r : opens_) r->err = *closeErr_;
  opens_.clear();
  // ioStreams_ belongs to the io thread. close() reaches this code from another thread only once
  // that thread was joined or had never started.
  for (auto& [id, st] : ioStreams_) {
    if (!st->rxErr) st->rxErr = *closeErr_;
    if (!st->txErr) st->txErr = *closeErr_;
  }
  // A stream can close, and so leave ioStreams_, before anyone accepted it, so the accept queue
  // needs its own pass. Errors already recorded stay.
  for (auto& st : accepts_) {
    if (!st->rxErr) st->rxErr = *closeErr_;
    if (!st->txErr) st->txErr = *closeErr_;
  }
  cv_.notify_all();
}

Error Conn::errorFromLib(int rv, std::string_view op) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
      return errQuicIdleTimeout();
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return errQuicHandshakeTimeout();
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      // In these states ngtcp2 holds the close details, and they become the text. errQuicClosed is
      // the identity callers can test for.
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn_, &cc);
      return Error(fmt::format("quic: closed by peer: {}", transportErrorText(cc)),
                   errQuicClosed());
    }
    default:
      break;
  }
  // Comes before the alert case: a refused peer check also fails the handshake, and its own reason
  // says more than the alert.
  if (verifyErr_) return Error::wrap("quic: handshake", *verifyErr_);
  if (rv == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return Error(fmt::format("quic: handshake: tls alert {}", name ? name : "unknown"));
  }
  return Error(fmt::format("quic: {}: {}", op, ngtcp2_strerror(rv)));
}

void Conn::sendClose(const ngtcp2_connection_close_error& cc) {
  // Nothing is sent when no connection exists, when a close already went out, or when the peer has
  // closed, since QUIC forbids sending while draining.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &cc, nowTs());
  // Telling the peer is best effort; the connection ends here whether or not the packet leaves.
  if (n > 0) [[maybe_unused]]
    auto s = sendPacket(buf, static_cast<size_t>(n));
}

Status Conn::sendPacket(const uint8_t* data, size_t n) {
  for (;;) {
    const ssize_t w = ::send(fd_, data, n, 0);
    if (w >= 0) return {};
    if (errno == EINTR) continue;
    // A full socket buffer loses this datagram; QUIC's loss recovery sends it again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
    // Other errors end the connection. On a connected UDP socket this includes ECONNREFUSED, which
    // the kernel reports after an ICMP message from the peer's host.
    return fail(socketError("send", errno));
  }
}

Status Conn::readPackets() {
  // Holds the largest possible UDP datagram, so recv never cuts one short.
  uint8_t buf[65536];
  // The bound keeps a fast sender from starving requests, writes and timers. Datagrams left over
  // keep the socket readable, so the next poll() returns at once.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return fail(socketError("recv", errno));
    }
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                     {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<size_t>(n), nowTs());
    if (rv != 0) {
      Error e = errorFromLib(rv, "read packet");
      // In these two states the connection is already closing, so no close is written. Any other
      // failure is reported to the peer, as a TLS alert when the handshake failed and as a
      // transport error otherwise.
      if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        if (rv == NGTCP2_ERR_CRYPTO) {
          ngtcp2_connection_close_error_set_transport_error_tls_alert(
              &cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        } else {
          ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        }
        sendClose(cc);
      }
      return fail(e);
    }
  }
  return {};
}

Status Conn::writePackets() {
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // One timestamp serves the whole burst, including the pacing update at its end.
  const ngtcp2_tstamp ts = nowTs();
  const size_t destlen =
      std::min<size_t>(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));

  // Streams with data or a FIN to hand over, taken under the lock; their chunks stay put
  // (only this thread removes acknowledged chunks), so the pointers stay valid.
  struct Pending {
    StreamPtr st;
    const uint8_t* data;
    size_t len;
    bool fin;
  };
  // Finds the first byte not yet handed to ngtcp2. With chunks of 100 and 50 bytes, txBase 0 and
  // txSent 120, the first chunk ends at 100 and is passed over; the second gives a skip of 20 and
  // 30 bytes to send. It ends at txEnd, so a queued FIN goes along with it.
  auto nextFor = [&](const StreamPtr& st) -> std::optional<Pending> {
    std::lock_guard lk(mu_);
    // A stream with a shutdown pending must not send more; handleRequests carries out the shutdown
    // first.
    if (st->closed || st->txErr || st->shutWrite || st->shutBoth) return std::nullopt;
    if (st->txSent < st->txEnd) {
      uint64_t off = st->txBase;
      for (auto& c : st->tx) {
        if (st->txSent < off + c.size()) {
          const size_t skip = static_cast<size_t>(st->txSent - off);
          const bool last = off + c.size() == st->txEnd;
          return Pending{st, c.data() + skip, c.size() - skip, last && st->finQueued};
        }
        off += c.size();
      }
    }
    // All data is already handed over, or there never was any, so the FIN travels in a frame of
    // its own.
    if (st->finQueued && !st->finSent) return Pending{st, nullptr, 0, true};
    return std::nullopt;
  };

  std::vector<StreamPtr> order;
  for (auto& [id, st] : ioStreams_) {
    // Unidirectional streams opened by the peer have no sending side for us.
    if (st->local || st->bidi) order.push_back(st);
  }
  for (const StreamPtr& st : order) {
    for (;;) {
      auto p = nextFor(st);
      if (!p) break;
      ngtcp2_vec v{const_cast<uint8_t*>(p->data), p->len};
      // ngtcp2 sets this only when it put a frame of this stream into the packet. It stays -1 when
      // the packet carries other frames alone, and 0 is a real result for a bare FIN.
      ngtcp2_ssize datalen = -1;
      const uint32_t flags = p->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : NGTCP2_WRITE_STREAM_FLAG_NONE;
      const ngtcp2_ssize n =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, destlen, &datalen, flags, st->id,
                                    p->len ? &v : nullptr, p->len ? 1 : 0, ts);
      if (n < 0) {
        // This stream has used up its flow control credit; others may still have some. It is tried
        // again on each later turn, so new credit needs no bookkeeping.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) break;
        // The sending side is gone inside ngtcp2. Recording an error releases a writer in
        // streamWrite, and nextFor skips the stream from now on.
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          std::lock_guard lk(mu_);
          if (!st->txErr) st->txErr = errQuicStreamReset();
          cv_.notify_all();
          break;
        }
        return fail(errorFromLib(static_cast<int>(n), "write stream"));
      }
      if (datalen >= 0) {
        std::lock_guard lk(mu_);
        // ngtcp2 may take only part of a chunk. If it takes 1100 of 2000 bytes, txSent grows by
        // 1100, finSent stays false, and the next round offers the remaining 900 with the FIN
        // again. This has to be recorded before the n == 0 test below, or the same bytes would be
        // offered twice.
        st->txSent += static_cast<uint64_t>(datalen);
        if (p->fin && static_cast<size_t>(datalen) == p->len) st->finSent = true;
        cv_.notify_all();
      }
      if (n == 0) {
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return {};  // congestion or pacing limited: the expiry brings us back
      }
      if (auto s = sendPacket(buf, static_cast<size_t>(n)); !s) return s;
    }
  }
  // Stream id -1 asks for packets without new stream data: handshake messages, acknowledgements,
  // window updates and retransmissions. The loop ends when ngtcp2 has nothing more to send now.
  for (;;) {
    ngtcp2_ssize datalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, destlen, &datalen,
                                  NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    if (n < 0) return fail(errorFromLib(static_cast<int>(n), "write packet"));
    if (n == 0) break;
    if (auto s = sendPacket(buf, static_cast<size_t>(n)); !s) return s;
  }
  // Tells ngtcp2 that the burst is over, so that it can pace the next one; the delay shows up in
  // the expiry run() sleeps on.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return {};
}

bool Conn::handleRequests() {
  // Takes a snapshot under the lock and works on it after the release, because the ngtcp2 calls
  // below can run callbacks that take mu_.
  std::vector<std::shared_ptr<OpenRequest>> opens;
  std::vector<StreamPtr> changed;
  std::optional<std::pair<uint64_t, std::string>> closeReq;
  {
    std::lock_guard lk(mu_);
    closeReq = closeReq_;
    // Before the handshake is done the requests just stay queued. They also stay in opens_ after
    // this copy, until one is opened or fails.
    if (established_) opens.assign(opens_.begin(), opens_.end());
    if (streamsChanged_) {
      for (auto& [id, st] : streams_) changed.push_back(st);
      streams_.clear();
      streamsChanged_ = false;
    }
  }
  if (closeReq) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(
        &cc, closeReq->first, reinterpret_cast<const uint8_t*>(closeReq->second.data()),
        closeReq->second.size());
    // What is queued (our handshake's last flight, stream data and ends) goes out first; a
    // handshake still under way is closed as well, so the peer does not wait for it.
    [[maybe_unused]] auto flushed = writePackets();
    sendClose(cc);
    std::lock_guard lk(mu_);
    finish(errQuicClosed());
    return false;
  }
  // Stream opens, in order, while the peer gives stream credit.
  for (auto& req : opens) {
    int64_t id = -1;
    const int rv = req->bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                             : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    std::lock_guard lk(mu_);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      continue;  // wait for MAX_STREAMS; a later request of the other kind may still go
    }
    // Does nothing when the caller gave up and removed the request after the snapshot was taken.
    std::erase(opens_, req);
    if (rv != 0) {
      req->err = Error(fmt::format("quic: open stream: {}", ngtcp2_strerror(rv)));
    } else {
      auto st = std::make_shared<StreamState>();
      st->id = id;
      st->local = true;
      st->bidi = req->bidi;
      ioStreams_[id] = st;
      // The caller left between the snapshot and this point, so nobody would ever own the stream.
      // Adding it to changed has the loop below reset it in this same call.
      if (req->abandoned) {
        st->shutBoth = 0;
        changed.push_back(st);
      } else {
        req->result = st;
      }
    }
    cv_.notify_all();
  }
  for (const StreamPtr& st : changed) {
    uint64_t consumed = 0;
    std::optional<uint64_t> shutWrite, shutBoth;
    bool dropTx = false;
    {
      std::lock_guard lk(mu_);
      // Taken and zeroed in one step under the lock, so bytes read from here on count for a later
      // turn and no credit is given twice.
      consumed = std::exchange(st->consumed, 0);
      shutWrite = std::exchange(st->shutWrite, std::nullopt);
      shutBoth = std::exchange(st->shutBoth, std::nullopt);
      if (shutWrite || shutBoth) dropTx = true;
      if (shutBoth && !st->rxErr)
        st->rxErr = Error(fmt::format("quic: stream {} canceled", st->id));
    }
    // Credit for what the reader consumed; the connection's share also when the stream
    // itself is gone.
    if (consumed > 0) ngtcp2_conn_extend_max_offset(conn_, consumed);
    // Read without the lock, which is fine because only the io thread writes closed. ngtcp2 no
    // longer knows the stream, so the stream calls below have no target.
    if (st->closed) continue;
    if (consumed > 0) ngtcp2_conn_extend_max_stream_offset(conn_, st->id, consumed);
    // Stopping both directions includes the sending one, so a separate write shutdown is needed
    // only without it.
    if (shutBoth) {
      ngtcp2_conn_shutdown_stream(conn_, st->id, *shutBoth);
    } else if (shutWrite) {
      ngtcp2_conn_shutdown_stream_write(conn_, st->id, *shutWrite);
    }
    if (dropTx) {
      // ngtcp2 discarded what was not acknowledged: the chunks can go.
      std::lock_guard lk(mu_);
      st->tx.clear();
      // Moving every offset to txEnd matches the now empty queue, and nextFor finds no unsent
      // byte.
      st->txBase = st->txAcked = st->txSent = st->txEnd;
      cv_.notify_all();
    }
  }
  return true;
}

void Conn::onHandshakeDone() {
  // The protocol must be exactly ours; a server that chose none is refused as well.
  gnutls_datum_t sel{nullptr, 0};
  const int rv = gnutls_alpn_get_selected_protocol(tls_, &sel);
  const std::string chosen =
      rv == 0 ? std::string(reinterpret_cast<const char*>(sel.data), sel.size) : std::string();
  std::lock_guard lk(mu_);
  if (rv != 0 || chosen != settings_.alpn) {
    // Only the reason is recorded. established_ stays false, which run() recognizes on its next
    // turn; it then sends the no_application_protocol alert and ends the connection.
    if (!closeErr_) {
      closeErr_ = rv != 0
                      ? Error("quic: handshake: server chose no application protocol")
                      : Error(fmt::format("quic: handshake: server chose application protocol {}",
                                          goQuoteCut(chosen)));
    }
    return;
  }
  established_ = true;
  cv_.notify_all();
}

// Each turn carries out requests, writes, sleeps, reads, and then handles a timer that is due.
// Writing comes right before the sleep, so whatever the previous turn's reads and timers produced
// goes out first and the expiry is current. Every way out of the loop passes through finish(),
// which releases all waiters.
void Conn::run() {
  std::optional<Error> failure;
  bool ok = true;
  while (ok) {
    if (!handleRequests()) break;
    if (auto s = writePackets(); !s) {
      failure = s.error();
      break;
    }
    {
      std::lock_guard lk(mu_);
      // The handshake finished with a protocol we do not speak.
      if (closeErr_ && !established_) {
        failure = *closeErr_;
        ok = false;
      }
    }
    if (!ok) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
      sendClose(cc);
      break;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    const ngtcp2_tstamp now = nowTs();
    int timeoutMs = -1;
    // UINT64_MAX means no timer is set, and poll() then sleeps until a descriptor is ready.
    // Otherwise the wait is rounded up: 1500001 ns becomes 2 ms, since waking after 1 ms would
    // find the timer not yet due and spin. The 60000 ms cap keeps the value within int; a later
    // expiry only costs an extra turn.
    if (expiry != UINT64_MAX) {
      const uint64_t ms = expiry <= now ? 0 : (expiry - now + 999999) / 1000000;
      timeoutMs = static_cast<int>(std::min<uint64_t>(ms, 60000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int pr = ::poll(fds, 2, timeoutMs);
    // An interrupted poll leaves both revents at zero, so the turn goes on to the timer check.
    if (pr < 0 && errno != EINTR) {
      failure = socketError("poll", errno);
      break;
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter to zero. Without it the eventfd would stay readable and poll()
      // would never sleep again.
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &v, sizeof v);
    }
    // POLLERR matters because a pending socket error, such as a refusal, is collected by the recv
    // in readPackets.
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (auto s = readPackets(); !s) {
        failure = s.error();
        break;
      }
      if (handshakeSeen_) {
        bool est;
        {
          std::lock_guard lk(mu_);
          // Makes the protocol check run once: after it, either established_ or closeErr_ is set.
          est = established_ || closeErr_.has_value();
        }
        if (!est) onHandshakeDone();
      }
    }
    // Asks for the expiry again, because the packets just read may have moved it.
    if (nowTs() >= ngtcp2_conn_get_expiry(conn_)) {
      const int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
      if (rv != 0) {
        failure = errorFromLib(rv, "timer");
        // After an idle or handshake timeout the connection ends silently; only other failures are
        // announced to the peer.
        if (rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
          ngtcp2_connection_close_error cc;
          ngtcp2_connection_close_error_default(&cc);
          ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
          sendClose(cc);
        }
        break;
      }
    }
  }
  std::lock_guard lk(mu_);
  finish(failure.value_or(errQuicClosed()));
}

// --- callbacks ---

ngtcp2_conn* Conn::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->conn_;
}

// Runs on the io thread, inside ngtcp2_conn_read_pkt, while the handshake is processed. A nonzero
// return makes GnuTLS abort the handshake, and verifyErr_ carries the reason to errorFromLib.
int Conn::onVerifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<Conn*>(ref->user_data);
  // An exception must not travel through the C frames of GnuTLS and ngtcp2, so each one becomes a
  // refusal.
  try {
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    std::vector<std::vector<uint8_t>> chain;
    // The session owns the certificate bytes, so the check gets copies. A peer that sent none
    // yields an empty chain, which the configured check has to judge.
    for (unsigned int i = 0; certs && i < n; ++i) {
      chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
    if (!self->settings_.verifyPeer) {
      self->verifyErr_ = Error("quic: no peer check configured (fail-closed)");
      return -1;
    }
    Status s = self->settings_.verifyPeer(chain);
    if (!s) {
      self->verifyErr_ = s.error();
      return -1;
    }
    return 0;
  } catch (const std::exception& e) {
    self->verifyErr_ = Error(fmt::format("quic: peer check: {}", e.what()));
    return -1;
  } catch (...) {
    self->verifyErr_ = Error("quic: peer check failed");
    return -1;
  }
}

// ngtcp2 is still in the middle of a packet here, so the work is left to onHandshakeDone.
int Conn::onHandshakeCompleted(ngtcp2_conn*, void* user) {
  static_cast<Conn*>(user)->handshakeSeen_ = true;
  return 0;
}

void Conn::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Supplies an id of the length ngtcp2 asks for and the stateless reset token that belongs to it.
// Predictable values would defeat both, so failing randomness fails the callback and with it the
// connection.
int Conn::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Conn::onStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<Conn*>(user);
  try {
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->local = false;
    st->bidi = ngtcp2_is_bidi_stream(id) != 0;
    self->ioStreams_[id] = st;
    // Streams in both directions are tracked, but only bidirectional ones are offered to
    // acceptBidiStream.
    if (st->bidi) {
      std::lock_guard lk(self->mu_);
      self->accepts_.push_back(st);
      self->cv_.notify_all();
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                           const uint8_t* data, size_t len, void* user, void*) {
  auto* self = static_cast<Conn*>(user);
  try {
    auto it = self->ioStreams_.find(id);
    if (it == self->ioStreams_.end()) return 0;
    StreamState& st = *it->second;
    if (!st.bidi && !st.local) {
      // The relay has no business on uni streams towards us: drop the bytes, keep the credit.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      // ngtcp2 keeps a finished uni stream of the peer's until the connection ends: its
      // stream credit goes back at its FIN.
      if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !st.creditBack) {
        // Remembers the returned credit, so that onStreamClose does not give it back a second
        // time.
        st.creditBack = true;
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
      return 0;
    }
    std::lock_guard lk(self->mu_);
    // No flow control credit is returned here. It follows once a caller has read the bytes,
    // through streamRead and handleRequests, so a slow reader holds the peer back at the stream
    // window instead of letting rx grow.
    st.rx.append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rxFin = true;
    self->cv_.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* self = static_cast<Conn*>(user);
  auto it = self->ioStreams_.find(id);
  if (it == self->ioStreams_.end()) return 0;
  StreamState& st = *it->second;
  try {
    std::lock_guard lk(self->mu_);
    // Acknowledgements arrive in order of offset for the acknowledged prefix.
    st.txAcked = std::max(st.txAcked, offset + len);
    // Frees whole chunks only. With chunks of 100 and 50 bytes and 120 acknowledged, the first
    // goes and txBase becomes 100; the second stays complete, because its last 30 bytes may have
    // to be sent again.
    while (!st.tx.empty() && st.txBase + st.tx.front().size() <= st.txAcked) {
      st.txBase += st.tx.front().size();
      st.tx.pop_front();
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::onStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<Conn*>(user);
  try {
    auto it = self->ioStreams_.find(id);
    if (it == self->ioStreams_.end()) return 0;
    // Keeps the state alive past the erase, which may drop the last other reference.
    StreamPtr st = it->second;
    self->ioStreams_.erase(it);
    {
      std::lock_guard lk(self->mu_);
      st->closed = true;
      // Without a FIN or an error a reader would wait forever on a stream that no longer exists.
      // Our own unidirectional streams have no receiving side and need none.
      if (!st->rxFin && !st->rxErr && (st->bidi || !st->local)) {
        st->rxErr =
            Error(fmt::format("quic: stream {} closed (application error 0x{:x})", id, code),
                  errQuicStreamReset());
      }
      // Bytes that ngtcp2 never took can no longer be sent, so a writer waiting for them must
      // fail.
      if (!st->txErr && st->txSent < st->txEnd) st->txErr = errQuicStreamReset();
      st->tx.clear();
      self->cv_.notify_all();
    }
    // A stream the peer opened is done: give its credit back.
    if (!st->local && !st->creditBack) {
      if (st->bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// Ends only the receiving side; our direction goes on. Bytes already in rx can still be read,
// because streamRead looks at the buffer before the error.
int Conn::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<Conn*>(user);
  try {
    auto it = self->ioStreams_.find(id);
    if (it == self->ioStreams_.end()) return 0;
    std::lock_guard lk(self->mu_);
    if (!it->second->rxErr) {
      it->second->rxErr =
          Error(fmt::format("quic: stream {} reset by peer (application error 0x{:x})", id, code),
                errQuicStreamReset());
    }
    self->cv_.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::onStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<Conn*>(user);
  try {
    auto it = self->ioStreams_.find(id);
    if (it == self->ioStreams_.end()) return 0;
    std::lock_guard lk(self->mu_);
    StreamState& st = *it->second;
    if (!st.txErr) {
      st.txErr =
          Error(fmt::format("quic: stream {} stopped by peer (application error 0x{:x})", id, code),
                errQuicStreamReset());
    }
    // The reset is queued and not made inside the callback. handleRequests performs it on the next
    // turn and drops the queued chunks at the same time.
    st.shutWrite = code;
    self->streams_[id] = it->second;
    self->streamsChanged_ = true;
    self->cv_.notify_all();
    return 0;
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

int Conn::onExtendStreams(ngtcp2_conn*, uint64_t, void*) {
  return 0;  // pending opens are retried on every turn of the loop
}

int Conn::onExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void*, void*) {
  // writePackets offers every stream again on each turn, so a stream that was blocked goes on
  // without being marked here.
  return 0;
}

// --- callers ---

Conn::~Conn() {
  // Joins the io thread first, as it uses everything released below. The ngtcp2 connection goes
  // before the TLS session it refers to, and the credentials go after the session that uses them.
  close(0, "");
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Blocks until the io thread has finished, so that on return closeError() has a value. Repeated
// and concurrent calls are allowed: the first sets code and reason, and the others wait on joinMu_
// and find nothing left to join. A call made on the io thread itself returns early, because a
// thread cannot join itself.
void Conn::close(uint64_t appErrorCode, std::string_view reason) {
  {
    std::lock_guard lk(mu_);
    if (!closeReq_) closeReq_.emplace(appErrorCode, std::string(reason));
  }
  wake();
  std::lock_guard j(joinMu_);
  if (io_.joinable()) {
    if (io_.get_id() == std::this_thread::get_id()) return;  // from the peer check: refused
    io_.join();
  }
  std::lock_guard lk(mu_);
  // Applies when setup failed before the thread was started, so that ended_ is set in that case
  // too.
  if (!ended_) finish(errQuicClosed());
}

std::optional<Error> Conn::closeError() const {
  std::lock_guard lk(mu_);
  // closeErr_ can hold a reason while the io thread is still working; it is published only once
  // the end is complete.
  if (!ended_) return std::nullopt;
  return closeErr_;
}

// Returns true once the connection has ended and false when the context ended first.
bool Conn::waitClosed(const ContextPtr& ctx) const {
  std::unique_lock lk(mu_);
  return waitLocked(lk, ctx, [this] { return ended_; });
}

Result<QuicStreamPtr> Conn::open(const ContextPtr& ctx, bool bidi) {
  auto req = std::make_shared<OpenRequest>();
  req->bidi = bidi;
  {
    std::lock_guard lk(mu_);
    // Tested under the same lock as the push. finish() empties opens_ for the last time, so a
    // request queued after it would never be answered.
    if (ended_) return fail(*closeErr_);
    opens_.push_back(req);
  }
  wake();
  std::unique_lock lk(mu_);
  const bool ok = waitLocked(lk, ctx, [&] { return req->result || req->err; });
  // Looked at before the context: if the io thread opened the stream just as the context ended,
  // returning it gives it an owner.
  if (req->result) {
    return std::make_shared<Stream>(shared_from_this(), req->result);
  }
  if (req->err) return fail(*req->err);
  (void)ok;
  // Needed besides the erase, because the io thread may already hold this request in its snapshot.
  req->abandoned = true;  // the io thread resets it if it opens it after all
  std::erase(opens_, req);
  return fail(Error::wrap("quic: open stream", ctx->err().value_or(errCanceled())));
}

Result<QuicStreamPtr> Conn::acceptBidiStream(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  waitLocked(lk, ctx, [this] { return !accepts_.empty() || ended_; });
  // Streams that arrived before the end are still handed out after it, along with any bytes they
  // had received.
  if (!accepts_.empty()) {
    StreamPtr st = accepts_.front();
    accepts_.pop_front();
    return std::make_shared<Stream>(shared_from_this(), st);
  }
  if (ended_) return fail(*closeErr_);
  return fail(Error::wrap("quic: accept stream", ctx->err().value_or(errCanceled())));
}

Result<size_t> Conn::streamRead(const StreamPtr& st, const ContextPtr& ctx,
                                std::span<uint8_t> buf) {
  if (!st->bidi && st->local) return fail("quic: read on a send-only stream");
  std::unique_lock lk(mu_);
  // Woken by data, by the peer's end, by an error on the stream or by the context. The tests below
  // put buffered data first, so bytes that came before a reset are not lost.
  waitLocked(lk, ctx, [&] { return !st->rx.empty() || st->rxFin || st->rxErr.has_value(); });
  if (!st->rx.empty() && !buf.empty()) {
    const size_t n = st->rx.take(buf);
    // Reading is what earns the peer new credit. The count is left for the io thread, since only
    // it may call ngtcp2, and the wake gets the window update out promptly.
    st->consumed += n;
    streams_[st->id] = st;
    streamsChanged_ = true;
    lk.unlock();
    wake();
    return n;
  }
  if (st->rxErr) return fail(*st->rxErr);
  // Zero bytes mark the end of the stream. An empty buf also yields zero, so a caller that passes
  // one cannot tell the two apart.
  if (st->rxFin) return size_t{0};
  if (buf.empty()) return size_t{0};
  return fail(Error::wrap("quic: read", ctx->err().value_or(errCanceled())));
}

// Returns once ngtcp2 has taken all the bytes, which is before the peer acknowledged them. A
// success therefore does not mean that the data arrived.
Status Conn::streamWrite(const StreamPtr& st, const ContextPtr& ctx,
                         std::span<const uint8_t> data) {
  if (!st->bidi && !st->local) return fail("quic: write on a receive-only stream");
  uint64_t end;
  {
    std::lock_guard lk(mu_);
    if (st->txErr) return fail(*st->txErr);
    if (ended_) return fail(*closeErr_);
    if (st->finQueued) return fail("quic: write after the end of the stream");
    if (data.empty()) return {};
    // Copied because the caller may reuse its buffer after the return, while ngtcp2 still needs
    // the bytes for retransmissions. Growing the deque does not move the bytes of earlier chunks,
    // so pointers into them stay good.
    st->tx.emplace_back(data.begin(), data.end());
    st->txEnd += data.size();
    // The offset where this write ends. Two writers on one stream each wait for their own: after
    // writes of 100 and 50 bytes, the first is done at 100 and the second at 150.
    end = st->txEnd;
    streams_[st->id] = st;
    streamsChanged_ = true;
  }
  wake();
  std::unique_lock lk(mu_);
  waitLocked(lk, ctx, [&] { return st->txSent >= end || st->txErr.has_value(); });
  if (st->txSent >= end) return {};
  Error why =
      st->txErr ? *st->txErr : Error::wrap("quic: write", ctx->err().value_or(errCanceled()));
  // Nothing of a failed write stays queued: reset our direction so ngtcp2 lets go of it.
  if (!st->txErr) st->txErr = why;
  if (!st->closed && !ended_) {
    st->shutWrite = 0;
    streams_[st->id] = st;
    streamsChanged_ = true;
  }
  lk.unlock();
  wake();
  return fail(why);
}

// Only queues the end and does not wait. The FIN goes out with the last queued chunk or alone,
// after everything written before, and a repeated call changes nothing.
Status Conn::streamCloseWrite(const StreamPtr& st) {
  if (!st->bidi && !st->local) return fail("quic: close on a receive-only stream");
  {
    std::lock_guard lk(mu_);
    if (st->txErr) return fail(*st->txErr);
    if (ended_) return fail(*closeErr_);
    st->finQueued = true;
    streams_[st->id] = st;
    streamsChanged_ = true;
  }
  wake();
  return {};
}

// Does not wait for the io thread. Setting both errors here releases blocked readers and writers
// at once, while the reset towards the peer follows on the io thread's next turn. Errors that were
// there before are kept.
void Conn::streamCancel(const StreamPtr& st, uint64_t code) {
  {
    std::lock_guard lk(mu_);
    const Error why(fmt::format("quic: stream {} canceled", st->id));
    if (!st->txErr) st->txErr = why;
    if (!st->rxErr) st->rxErr = why;
    // A closed stream or an ended connection has nothing left to stop.
    if (!st->closed && !ended_) {
      st->shutBoth = code;
      streams_[st->id] = st;
      streamsChanged_ = true;
    }
    cv_.notify_all();
  }
  wake();
}

Result<size_t> Stream::read(const ContextPtr& ctx, std::span<uint8_t> buf) {
  return conn_->streamRead(st_, ctx, buf);
}
Status Stream::write(const ContextPtr& ctx, std::span<const uint8_t> data) {
  return conn_->streamWrite(st_, ctx, data);
}
Status Stream::closeWrite() {
  return conn_->streamCloseWrite(st_);
}
void Stream::cancel(uint64_t appErrorCode) {
  conn_->streamCancel(st_, appErrorCode);
}

}  // namespace

Result<QuicConnPtr> dialQuic(const ContextPtr& ctx, const QuicDialSettings& settings) {
  if (settings.alpn.empty()) return fail("quic: dial: no application protocol to offer");
  // TLS stores the length of a protocol name in one byte, so 255 is the longest name that can be
  // offered; an empty name is not valid either.
  if (settings.alpn.size() > 255) return fail("quic: dial: application protocol too long");
  // Has to be owned by a shared_ptr, because open() and acceptBidiStream() use shared_from_this().
  // If start() fails, dropping this pointer runs the destructor, which releases whatever had been
  // set up.
  auto conn = std::make_shared<Conn>(settings);
  if (auto s = conn->start(ctx); !s) return fail(s.error());
  return conn;
}

}  // namespace sd

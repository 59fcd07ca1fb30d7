// The WebSocket transport of the control channel: Boost.Beast over OpenSSL. Each connection
// owns an io_context served by one thread; the blocking WSConn calls post their work onto
// it and wait for the completion, so the stream itself is only ever touched by that thread.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/env.h"
#include "base/log_format.h"
#include "session/ws_transport.h"

namespace sd {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using wsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// How long a close waits for the peer's close frame before the socket is closed.
constexpr std::chrono::seconds kCloseWait{5};
// Longest proxy answer to CONNECT that is read.
constexpr size_t kProxyAnswerLimit = 16 * 1024;
// A client masks what it sends in a buffer of this size and writes the message one buffer
// at a time. A full TLS record (16 KiB) less the longest frame header (14 bytes) lets the
// first piece travel with its header, and every piece fill one record and one socket write.
constexpr size_t kWriteChunk = 16 * 1024 - 14;

struct hostPort {
  std::string host;       // without brackets
  std::string port;       // never empty
  std::string authority;  // host[:port] as written for Host and CONNECT
};

bool isIPLiteral(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool validPort(const std::string& p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  int v = std::stoi(p);
  return v > 0 && v < 65536;
}

// Splits "host[:port]" or "[v6][:port]".
Result<hostPort> splitAuthority(const std::string& auth, const std::string& defPort) {
  hostPort hp;
  std::string port;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    hp.host = auth.substr(1, close - 1);
    std::string rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("invalid host " + goQuote(auth));
      port = rest.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string::npos) {
      if (auth.find(':') != colon) return fail("invalid host " + goQuote(auth));
      hp.host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    } else {
      hp.host = auth;
    }
  }
  if (hp.host.empty()) return fail("missing host");
  if (!port.empty() && !validPort(port)) return fail("invalid port " + goQuote(port));
  hp.port = port.empty() ? defPort : port;
  bool v6 = hp.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + hp.host + "]" : hp.host;
  hp.authority = port.empty() ? h : h + ":" + port;
  return hp;
}

struct wsTarget {
  hostPort hp;
  std::string target;  // path and query
};

// Spaces and control characters have no place in a URL; in the host, port or path they
// would end up in the request lines written to the proxy and the server.
bool hasSpaceOrControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

Result<wsTarget> parseWSURL(const std::string& url) {
  if (!url.starts_with("wss://")) return fail("unsupported URL " + goQuote(url) + " (wss only)");
  if (hasSpaceOrControl(url)) {
    return fail("invalid URL " + goQuote(url) + ": spaces and control characters are not allowed");
  }
  std::string rest = url.substr(6);
  auto slash = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  if (auth.find('@') != std::string::npos) return fail("user information in URL is not supported");
  auto hp = splitAuthority(auth, "443");
  if (!hp) return fail(hp.error());
  return wsTarget{*hp, target};
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

struct proxyTarget {
  hostPort hp;
  std::string authHeader;  // "Proxy-Authorization: Basic ...\r\n" or empty
};

Result<proxyTarget> parseProxyURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("invalid proxy address");
  // Not quoted: the address may hold a password.
  if (hasSpaceOrControl(url)) {
    return fail("invalid proxy address: spaces and control characters are not allowed");
  }
  std::string scheme = toLowerAscii(url.substr(0, sep));
  if (scheme != "http") {
    return fail(fmt::format("proxy scheme {} is not supported (HTTP CONNECT proxies only)",
                            goQuote(scheme)));
  }
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  proxyTarget p;
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string name = user, pass;
    if (auto c = user.find(':'); c != std::string::npos) {
      name = user.substr(0, c);
      pass = user.substr(c + 1);
    }
    p.authHeader = "Proxy-Authorization: Basic " +
                   base64(percentDecode(name) + ":" + percentDecode(pass)) + "\r\n";
  }
  auto hp = splitAuthority(rest, "80");
  if (!hp) return fail(Error::wrap("invalid proxy address", hp.error()));
  p.hp = *hp;
  return p;
}

// A one-shot result slot for blocking callers. Whoever sets it holds a reference to it, so
// it is still alive for the notify, which comes after the unlock: a waiter woken under the
// lock would only block on it again.
template <class T>
struct waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    {
      std::lock_guard lk(mu);
      value.emplace(std::move(v));
    }
    cv.notify_one();
  }
  T wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return value.has_value(); });
    return std::move(*value);
  }
  bool ready() {
    std::lock_guard lk(mu);
    return value.has_value();
  }
};

// One write waiting for, or in, the stream.
struct writeOp {
  MessageKind kind;
  std::string owned;  // the message itself when its writer does not wait for it
  std::string_view data;
  std::optional<Error> ctxErr;  // set on the io thread when its context ended
  bool finished = false;        // io thread only
  Clock::time_point endedAt;    // set before the result, read after it
  waiter<std::optional<Error>> result;

  void complete(std::optional<Error> e) {
    endedAt = Clock::now();
    result.set(std::move(e));
  }
  std::optional<Error> wait() { return result.wait(); }
};

// Everything the io thread owns. Lives in a shared_ptr so that context callbacks can
// reach it safely (through a weak_ptr) whatever the order of destruction.
class core {
 public:
  core() : sslctx(ssl::context::tls_client), resolver(ioc), dialTimer(ioc), closeTimer(ioc) {}

  net::io_context ioc{1};
  ssl::context sslctx;
  std::optional<wsStream> ws;
  tcp::resolver resolver;
  net::steady_timer dialTimer;
  net::steady_timer closeTimer;
  // Keeps the io thread serving until the connection is released.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;

  // --- io thread state ---
  std::optional<Error> dialAbort;  // why the dial was aborted
  std::deque<std::shared_ptr<writeOp>> queue;
  std::shared_ptr<writeOp> writing;
  std::optional<Error> broken;  // first reason the connection ended
  bool closeStarted = false;
  bool closeDone = false;
  std::vector<std::function<void()>> closeWaiters;
  beast::flat_buffer rbuf;
  bool reading = false;

  void closeSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws).close();
  }

  void abortDial(const Error& why) {
    if (!dialAbort) dialAbort = why;
    resolver.cancel();
    closeSocket();
  }

  // Ends the connection: no more reads or writes succeed.
  void breakConn(const Error& why) {
    if (!broken) broken = why;
    closeSocket();
    failQueued();
  }

  void failQueued() {
    while (!queue.empty()) {
      auto op = queue.front();
      queue.pop_front();
      op->finished = true;
      op->complete(Error::wrap("websocket write", *broken));
    }
  }

  // While a message of several pieces is written, the socket is corked: the kernel sends
  // only full segments and the rest when the last piece is in, so the message leaves in
  // fewer packets and wakes the peer fewer times than one push per piece would.
  bool cork(bool on) {
    int v = on ? 1 : 0;
    auto& sock = beast::get_lowest_layer(*ws).socket();
    return ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
  }

  void pump() {
    while (!writing && !queue.empty()) {
      auto op = queue.front();
      queue.pop_front();
      if (broken || closeStarted) {
        op->finished = true;
        op->complete(broken ? Error::wrap("websocket write", *broken)
                            : Error("websocket write: connection is closing"));
        continue;
      }
      if (op->ctxErr) {
        op->finished = true;
        op->complete(*op->ctxErr);
        continue;
      }
      writing = op;
      const bool corked = op->data.size() > kWriteChunk && cork(true);
      ws->text(op->kind == MessageKind::text);
      ws->async_write(
          net::buffer(op->data.data(), op->data.size()),
          [this, op, corked](beast::error_code ec, size_t) {
            if (corked) cork(false);
            writing.reset();
            op->finished = true;
            if (ec) {
              if (!broken) breakConn(Error("websocket write: " + ec.message()));
              op->complete(broken ? std::optional<Error>(Error::wrap("websocket write", *broken))
                                  : std::optional<Error>(Error(ec.message())));
              failQueued();
            } else {
              op->complete(std::nullopt);
            }
            pump();
          });
    }
  }

  void cancelWrite(const std::shared_ptr<writeOp>& op, const Error& why) {
    if (op->finished) return;
    if (writing == op) {
      // Half a message is on the wire: the stream cannot carry another one.
      breakConn(why);
      return;
    }
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it == op) {
        queue.erase(it);
        op->finished = true;
        op->complete(why);
        return;
      }
    }
    op->ctxErr = why;
  }

  std::string readErrorText(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      auto r = ws->reason();
      return fmt::format("websocket closed by peer: status = {} and reason = {}",
                         static_cast<int>(r.code),
                         goQuote(std::string(r.reason.data(), r.reason.size())));
    }
    if (ec == websocket::error::message_too_big) {
      return fmt::format("websocket: message larger than {} bytes", ws->read_message_max());
    }
    return "websocket: " + ec.message();
  }

  void startClose(int code, std::string reason, std::function<void()> done) {
    if (closeDone) {
      done();
      return;
    }
    closeWaiters.push_back(std::move(done));
    if (closeStarted) return;
    closeStarted = true;
    if (broken || !ws->is_open()) {
      finishClose();
      return;
    }
    closeTimer.expires_after(kCloseWait);
    closeTimer.async_wait([this](beast::error_code ec) {
      if (!ec) finishClose();
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws->async_close(cr, [this](beast::error_code) { finishClose(); });
  }

  void finishClose() {
    if (closeDone) return;
    closeDone = true;
    closeTimer.cancel();
    breakConn(Error("websocket: connection closed"));
    auto waiters = std::move(closeWaiters);
    closeWaiters.clear();
    for (auto& w : waiters) w();
  }
};

// The writer's handle on a queued write: Post hands it out, Write waits on it at once.
// Used by one thread at a time.
class postedWrite final : public PendingWrite {
 public:
  postedWrite(std::shared_ptr<writeOp> op, ContextPtr ctx, uint64_t cb)
      : op_(std::move(op)), ctx_(std::move(ctx)), cb_(cb) {}
  ~postedWrite() override { release(); }

  bool Done() override { return st_ || op_->result.ready(); }
  Status Wait() override {
    if (!st_) {
      auto err = op_->wait();
      st_ = err ? Status(fail(*err)) : Status{};
      release();
    }
    return *st_;
  }
  Clock::time_point EndedAt() override {
    Wait();
    return op_->endedAt;
  }

 private:
  void release() {
    if (ctx_ && cb_ != 0) ctx_->removeOnDone(cb_);
    cb_ = 0;
  }

  std::shared_ptr<writeOp> op_;
  ContextPtr ctx_;
  uint64_t cb_;
  std::optional<Status> st_;
};

class beastConn final : public WSConn {
 public:
  beastConn(std::shared_ptr<core> c, std::thread t) : core_(std::move(c)), thread_(std::move(t)) {}

  ~beastConn() override {
    core* c = core_.get();
    net::post(c->ioc, [c] {
      if (!c->broken) c->breakConn(Error("websocket: connection released"));
      c->ioc.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  Status Write(const ContextPtr& ctx, MessageKind kind, std::string_view data) override {
    if (ctx) {
      if (auto e = ctx->err()) return fail(*e);
    }
    auto op = std::make_shared<writeOp>();
    op->kind = kind;
    op->data = data;
    return postedWrite(op, ctx, start(ctx, op)).Wait();
  }

  PendingWritePtr Post(const ContextPtr& ctx, MessageKind kind, std::string data) override {
    if (ctx) {
      if (auto e = ctx->err()) return std::make_shared<EndedWrite>(fail(*e));
    }
    auto op = std::make_shared<writeOp>();
    op->kind = kind;
    op->owned = std::move(data);
    op->data = op->owned;
    return std::make_shared<postedWrite>(op, ctx, start(ctx, op));
  }

  Result<WSMessage> Read() override {
    core* c = core_.get();
    auto w = std::make_shared<waiter<Result<WSMessage>>>();
    net::post(c->ioc, [c, w] {
      if (c->broken) {
        w->set(fail(c->closeStarted ? *c->broken
                                    : Error::wrap("websocket: connection closed", *c->broken)));
        return;
      }
      if (c->reading) {
        w->set(fail("websocket: concurrent reads are not supported"));
        return;
      }
      c->reading = true;
      c->ws->async_read(c->rbuf, [c, w](beast::error_code ec, size_t) {
        c->reading = false;
        if (ec) {
          Error e = !c->broken        ? Error(c->readErrorText(ec))
                    : c->closeStarted ? *c->broken
                                      : Error::wrap("websocket: connection closed", *c->broken);
          c->breakConn(e);
          w->set(fail(e));
          return;
        }
        WSMessage m;
        m.kind = c->ws->got_text() ? MessageKind::text : MessageKind::binary;
        m.data = beast::buffers_to_string(c->rbuf.data());
        c->rbuf.consume(c->rbuf.size());
        // Do not keep a large buffer around after a large message.
        if (c->rbuf.capacity() > 1024 * 1024) c->rbuf.shrink_to_fit();
        w->set(std::move(m));
      });
    });
    return w->wait();
  }

  void SetReadLimit(size_t bytes) override {
    core* c = core_.get();
    auto w = std::make_shared<waiter<bool>>();
    net::post(c->ioc, [c, w, bytes] {
      c->ws->read_message_max(bytes);
      w->set(true);
    });
    w->wait();
  }

  void Close(int code, std::string_view reason) override {
    core* c = core_.get();
    auto w = std::make_shared<waiter<bool>>();
    net::post(c->ioc, [c, w, code, r = std::string(reason)] {
      c->startClose(code, r, [w] { w->set(true); });
    });
    w->wait();
  }

 private:
  // Queues `op` on the io thread and lets `ctx` cancel it. Gives the id of the cancel
  // callback (0 when there is none), which the writer removes once the op has ended.
  uint64_t start(const ContextPtr& ctx, const std::shared_ptr<writeOp>& op) {
    core* c = core_.get();
    net::post(c->ioc, [c, op] {
      c->queue.push_back(op);
      c->pump();
    });
    if (!ctx) return 0;
    std::weak_ptr<core> weak = core_;
    std::weak_ptr<Context> weakCtx = ctx;
    return ctx->onDone([weak, weakCtx, op] {
      auto cc = weak.lock();
      if (!cc) return;
      Error why = errCanceled();
      if (auto ctxNow = weakCtx.lock()) {
        if (auto e = ctxNow->err()) why = *e;
      }
      net::post(cc->ioc, [raw = cc.get(), op, why] {
        raw->cancelWrite(op, Error::wrap("websocket write", why));
      });
    });
  }

  std::shared_ptr<core> core_;
  std::thread thread_;
};

net::awaitable<void> proxyConnect(beast::tcp_stream& s, proxyTarget px, std::string authority) {
  std::string req =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + px.authHeader + "\r\n";
  co_await net::async_write(s, net::buffer(req), net::use_awaitable);
  std::string answer;
  size_t n = 0;
  try {
    n = co_await net::async_read_until(s, net::dynamic_buffer(answer, kProxyAnswerLimit),
                                       "\r\n\r\n", net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == net::error::not_found) {
      throw std::runtime_error("proxy answer to CONNECT is too long");
    }
    throw;
  }
  std::string statusLine = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = statusLine.find(' ');
  std::string code = sp == std::string::npos ? "" : statusLine.substr(sp + 1, 3);
  if (!statusLine.starts_with("HTTP/1.") || code.size() != 3 || code[0] != '2') {
    throw std::runtime_error("proxy refused CONNECT: " + goQuote(statusLine));
  }
  if (answer.size() > n) throw std::runtime_error("proxy sent data before the tunnel was used");
}

struct dialPlan {
  wsTarget target;
  std::optional<proxyTarget> proxy;
  TcpKeepalive keepalive;
};

// Turns on keepalive probes with the given timing; a failure fails the dial.
void enableKeepalive(tcp::socket& sock, const TcpKeepalive& ka) {
  const int fd = sock.native_handle();
  auto set = [fd](int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category());
    }
  };
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(ka.idle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(ka.interval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, ka.count);
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
}

// Parameters are taken by value: the coroutine outlives the handler that starts it.
net::awaitable<void> dialSteps(core& c, dialPlan plan, std::shared_ptr<std::string> phasePtr) {
  std::string& phase = *phasePtr;
  const auto& t = plan.target;
  const hostPort& first = plan.proxy ? plan.proxy->hp : t.hp;
  phase = "resolve " + first.host;
  auto endpoints = co_await c.resolver.async_resolve(first.host, first.port, net::use_awaitable);
  phase = "connect " + first.authority;
  auto& tcpS = beast::get_lowest_layer(*c.ws);
  co_await tcpS.async_connect(endpoints, net::use_awaitable);
  tcpS.socket().set_option(tcp::no_delay(true));
  // Through a proxy this is the connection to the proxy, which carries the tunnel: a proxy
  // or path that dies silently ends the session the same way.
  enableKeepalive(tcpS.socket(), plan.keepalive);
  if (plan.proxy) {
    std::string authority =
        (t.hp.host.find(':') != std::string::npos ? "[" + t.hp.host + "]" : t.hp.host) + ":" +
        t.hp.port;
    phase = "proxy CONNECT " + authority;
    co_await proxyConnect(tcpS, *plan.proxy, authority);
  }
  phase = "tls handshake with " + t.hp.host;
  SSL* s = c.ws->next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isIPLiteral(t.hp.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.hp.host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, t.hp.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.hp.host.c_str(), t.hp.host.size());
  }
  co_await c.ws->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
  phase = "websocket handshake";
  co_await c.ws->async_handshake(t.hp.authority, t.target, net::use_awaitable);
}

}  // namespace

Result<WSConnPtr> dialWebSocket(const ContextPtr& ctx, const std::string& url,
                                const DialOptions& opts) {
  auto target = parseWSURL(url);
  if (!target) return fail(target.error());
  dialPlan plan{*target, std::nullopt, opts.keepalive};
  // The dial's limit covers the proxy lookup too: a PAC script or WPAD search that never
  // answers ends the dial like a server that never answers.
  const auto deadline = Clock::now() + opts.timeout;
  if (opts.proxy) {
    ContextPtr lookupCtx = Context::withDeadline(ctx ? ctx : Context::background(), deadline);
    auto p = opts.proxy(lookupCtx, "https://" + target->hp.authority + target->target);
    if (!p) return fail(p.error());
    if (*p) {
      auto px = parseProxyURL(**p);
      if (!px) return fail(px.error());
      plan.proxy = *px;
    }
  }
  if (ctx) {
    if (auto e = ctx->err()) return fail(*e);
  }

  auto c = std::make_shared<core>();
  {
    SSL_CTX* sc = c->sslctx.native_handle();
    SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
    boost::system::error_code ec;
    c->sslctx.set_default_verify_paths(ec);
    c->sslctx.set_verify_mode(ssl::verify_peer, ec);
  }
  c->ws.emplace(c->ioc, c->sslctx);
  c->ws->auto_fragment(false);
  c->ws->write_buffer_bytes(kWriteChunk);
  c->ws->read_message_max(kControlReadLimit);
  websocket::stream_base::timeout to{};
  to.handshake_timeout = kCloseWait;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  c->ws->set_option(to);

  c->guard.emplace(c->ioc.get_executor());
  core* raw = c.get();
  std::thread t([raw] {
    pthread_setname_np(pthread_self(), "sd-ws");  // for stack dumps and profilers
    for (;;) {
      try {
        raw->ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler must not throw; keep serving the others.
      }
    }
  });

  auto result = std::make_shared<waiter<std::optional<Error>>>();
  auto phase = std::make_shared<std::string>("dial");
  net::post(raw->ioc, [raw, plan, result, phase, deadline, timeout = opts.timeout] {
    raw->dialTimer.expires_at(deadline);
    raw->dialTimer.async_wait([raw, timeout](beast::error_code ec) {
      if (!ec) raw->abortDial(Error("timed out after " + goDuration(timeout)));
    });
    net::co_spawn(
        raw->ioc, dialSteps(*raw, plan, phase), [raw, result, phase](std::exception_ptr ep) {
          raw->dialTimer.cancel();
          if (!ep) {
            result->set(std::nullopt);
            return;
          }
          std::string why;
          try {
            std::rethrow_exception(ep);
          } catch (const boost::system::system_error& e) {
            why = e.code().message();
            if (phase->starts_with("tls")) {
              long vr = SSL_get_verify_result(raw->ws->next_layer().native_handle());
              if (vr != X509_V_OK) {
                why =
                    std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
              }
            }
          } catch (const std::exception& e) {
            why = e.what();
          }
          if (raw->dialAbort) why = raw->dialAbort->message();
          result->set(Error(*phase + ": " + why));
        });
  });

  uint64_t cb = 0;
  if (ctx) {
    std::weak_ptr<core> weak = c;
    std::weak_ptr<Context> weakCtx = ctx;
    cb = ctx->onDone([weak, weakCtx] {
      auto cc = weak.lock();
      if (!cc) return;
      Error why = errCanceled();
      if (auto x = weakCtx.lock()) {
        if (auto e = x->err()) why = *e;
      }
      net::post(cc->ioc, [r = cc.get(), why] { r->abortDial(why); });
    });
  }
  auto err = result->wait();
  if (ctx && cb != 0) ctx->removeOnDone(cb);
  if (err) {
    net::post(raw->ioc, [raw] {
      beast::error_code ec;
      beast::get_lowest_layer(*raw->ws).socket().close(ec);
      raw->ioc.stop();
    });
    t.join();
    return fail(*err);
  }
  return WSConnPtr(std::make_shared<beastConn>(c, std::move(t)));
}

}  // namespace sd

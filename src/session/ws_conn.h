#pragma once
// The control channel's WebSocket connection: a small interface so that callers and tests
// do not depend on the transport library. dialWebSocket gives the real one (TLS over
// Boost.Beast); tests may implement WSConn themselves.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/proxy.h"

namespace sd {

enum class MessageKind { Text, Binary };

struct WSMessage {
  MessageKind kind = MessageKind::Text;
  std::string data;
};

// WebSocket close status for a normal closure.
inline constexpr int kStatusNormalClosure = 1000;
// Largest inbound message the control channel accepts.
inline constexpr size_t kControlReadLimit = 10 * 1024 * 1024;
// Upper bound for a whole dial: TCP connect (to the proxy, if any), proxy CONNECT, TLS
// handshake and WebSocket upgrade. A server that accepts the TCP connection but never
// answers cannot hold a dial longer than this.
inline constexpr std::chrono::seconds kDialTimeout{15};

class WSConn {
 public:
  virtual ~WSConn() = default;

  // Writes one whole message. Any number of threads may write at once; messages go out
  // one after another, never interleaved. Blocks until the message is written or fails.
  // When `ctx` ends before the message has started, nothing is written and the context's
  // error is returned; when it ends while the message is being written, the connection is
  // closed (a half-written message cannot be recovered).
  virtual Status Write(const ContextPtr& ctx, MessageKind kind, std::string_view data) = 0;

  // Reads the next whole message. Only one reader at a time. Any error ends the
  // connection: later reads fail too.
  virtual Result<WSMessage> Read() = 0;

  // Messages larger than this end the connection with a read error.
  virtual void SetReadLimit(size_t bytes) = 0;

  // Sends a close frame with `code` and `reason`, waits a short while for the peer's
  // answer, then closes the socket. Safe to call more than once and from any thread;
  // pending reads and writes fail.
  virtual void Close(int code, std::string_view reason) = 0;
};

using WSConnPtr = std::shared_ptr<WSConn>;

struct DialOptions {
  // Proxy selection per request; empty means direct.
  ProxyFunc proxy;
  std::chrono::milliseconds timeout = kDialTimeout;
};

// Dials a "wss://" URL: TLS 1.2 or later, the peer's certificate checked against the
// system trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply)
// and the URL's host, through an HTTP CONNECT proxy when `opts.proxy` names one. No extra
// headers, no subprotocol. Cancelling `ctx` aborts the dial.
Result<WSConnPtr> dialWebSocket(const ContextPtr& ctx, const std::string& url,
                                const DialOptions& opts = {});

}  // namespace sd

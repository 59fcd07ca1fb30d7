#pragma once
// Dialling the control channel: the real WSConn, TLS over Boost.Beast on an io thread of
// its own (named "sd-ws"), through an HTTP CONNECT proxy where one is chosen.
//
// Thread contract: dialWebSocket blocks its caller until the connection is up or the dial
// failed; the connection it gives is safe to use from any thread (see WSConn).

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/proxy.h"
#include "protocol/ws_conn.h"

namespace sd {

// Upper bound for a whole dial: the proxy lookup, TCP connect (to the proxy, if any), proxy
// CONNECT, TLS handshake and WebSocket upgrade. A server that accepts the TCP connection but
// never answers, or a system proxy resolver that never answers, cannot hold a dial longer
// than this.
inline constexpr std::chrono::seconds kDialTimeout{15};

// TCP keepalive of the control connection. A peer that went away without closing (a cut
// link, a machine switched off) would otherwise leave the read waiting for ever: after
// `idle` without any traffic the kernel probes the peer every `interval`, and `count`
// unanswered probes end the connection, which the pending read reports like any other read
// error. A peer that is merely quiet answers the probes and the connection stays up.
struct TcpKeepalive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int count = 3;
};

struct DialOptions {
  // Proxy selection per request; empty means direct. Asked under the dial's context and
  // limit.
  ProxyFunc proxy;
  std::chrono::milliseconds timeout = kDialTimeout;
  TcpKeepalive keepalive{};
};

// Dials a "wss://" URL: TLS 1.2 or later, the peer's certificate checked against the
// system trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply)
// and the URL's host, through an HTTP CONNECT proxy when `opts.proxy` names one. No extra
// headers, no subprotocol. The TCP connection (to the proxy, if any, which carries the
// tunnel) uses `opts.keepalive`. Cancelling `ctx` aborts the dial.
Result<WSConnPtr> dialWebSocket(const ContextPtr& ctx, const std::string& url,
                                const DialOptions& opts = {});

}  // namespace sd

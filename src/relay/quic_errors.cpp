/*
 * Holds one shared error object for each way a QUIC connection or stream can fail. Each accessor
 * returns a reference to a function-local static built on first use, so other code can attach it
 * to a detailed error and test for it with is(). isQuicTimeout groups both QUIC timeouts with
 * errDeadlineExceeded.
 */
#include "base/context.h"
#include "relay/quic_conn.h"

namespace sd {

const Error& errQuicConnRefused() {
  static const Error e("connection refused");
  return e;
}

const Error& errQuicHostUnreachable() {
  static const Error e("no route to host");
  return e;
}

const Error& errQuicNetUnreachable() {
  static const Error e("network is unreachable");
  return e;
}

const Error& errQuicNameResolution() {
  static const Error e("name resolution failed");
  return e;
}

const Error& errQuicHandshakeTimeout() {
  static const Error e("timeout: handshake did not complete in time");
  return e;
}

const Error& errQuicIdleTimeout() {
  static const Error e("timeout: no recent network activity");
  return e;
}

const Error& errQuicClosed() {
  static const Error e("quic: connection closed");
  return e;
}

const Error& errQuicStreamReset() {
  static const Error e("quic: stream reset by peer");
  return e;
}

bool isQuicTimeout(const Error& e) {
  return e.is(errDeadlineExceeded()) || e.is(errQuicHandshakeTimeout()) ||
         e.is(errQuicIdleTimeout());
}

}  // namespace sd

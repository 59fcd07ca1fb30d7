#pragma once
// A QUIC connection as the relay route uses it: blocking stream calls over a connection
// whose protocol work all happens on one io thread of its own.
//
// Thread contract: every method may be called from any thread, by any number of threads at
// once. Each blocking call ends when its work is done, when its context ends, or when the
// connection closes; closing fails every pending read, write, accept and stream open, so a
// caller never waits on a dead connection. Nothing here calls back into the caller except
// the peer check of QuicDialSettings, which runs on the io thread during the handshake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sd {

// Shared error identities. Transport failures wrap one of them (`Error::is`), so that the
// route's fallback classification never depends on message text.
const Error& errQuicConnRefused();       // ECONNREFUSED (ICMP port unreachable)
const Error& errQuicHostUnreachable();   // EHOSTUNREACH
const Error& errQuicNetUnreachable();    // ENETUNREACH
const Error& errQuicNameResolution();    // getaddrinfo failed (EAI_*)
const Error& errQuicHandshakeTimeout();  // the handshake did not finish within its bound
const Error& errQuicIdleTimeout();       // the peer went silent for the idle time-out
const Error& errQuicClosed();            // the connection is closed (by us or the peer)
const Error& errQuicStreamReset();       // the peer reset or stopped the stream

// True for the errors that report themselves as time-outs: a context deadline, the
// handshake and the idle time-out.
bool isQuicTimeout(const Error& e);

class QuicStream {
 public:
  virtual ~QuicStream() = default;

  virtual int64_t id() const = 0;

  // Reads what has arrived, up to `buf.size()` bytes, waiting for at least one byte.
  // 0 means the clean end of the stream (the peer's FIN after all data).
  virtual Result<size_t> read(const ContextPtr& ctx, std::span<uint8_t> buf) = 0;

  // Queues all of `data` (copied) and waits until the connection has taken it within the
  // flow-control credit. A write that fails or whose context ends resets the stream, so
  // nothing of it stays buffered.
  virtual Status write(const ContextPtr& ctx, std::span<const uint8_t> data) = 0;

  // Ends our direction of the stream (FIN after what was written).
  virtual Status closeWrite() = 0;

  // Stops both directions with an application error code: resets our side and asks the
  // peer to stop sending. Pending calls on this stream fail.
  virtual void cancel(uint64_t appErrorCode) = 0;
};

using QuicStreamPtr = std::shared_ptr<QuicStream>;

class QuicConn {
 public:
  virtual ~QuicConn() = default;

  // Opens a stream of our own, waiting for stream credit from the peer.
  virtual Result<QuicStreamPtr> openBidiStream(const ContextPtr& ctx) = 0;
  virtual Result<QuicStreamPtr> openUniStream(const ContextPtr& ctx) = 0;

  // Waits for the next bidirectional stream the peer opens.
  virtual Result<QuicStreamPtr> acceptBidiStream(const ContextPtr& ctx) = 0;

  // Closes the connection with an application error code and reason. Idempotent; returns
  // once the io thread has ended, so it must not be called from the peer check.
  virtual void close(uint64_t appErrorCode, std::string_view reason) = 0;

  // The reason the connection ended (errQuicClosed for our own close, the idle time-out,
  // the peer's close...), none while it is open.
  virtual std::optional<Error> closeError() const = 0;

  // Waits until the connection has ended or `ctx` is done; true when it has ended.
  virtual bool waitClosed(const ContextPtr& ctx) const = 0;
};

using QuicConnPtr = std::shared_ptr<QuicConn>;

// Transport parameters. ngtcp2's own defaults (no idle time-out, no stream or data credit)
// cannot carry anything, so every value is set explicitly.
struct QuicTransportLimits {
  std::chrono::milliseconds idleTimeout{30000};
  // A PING after this long without traffic, so that a quiet but live relay is not taken for
  // a vanished one; zero sends none.
  std::chrono::milliseconds keepAlive{15000};
  uint64_t maxBidiStreams = 100;
  uint64_t maxUniStreams = 100;
  uint64_t streamWindow = 4 * 1024 * 1024;       // per stream, extended as the reader consumes
  uint64_t connectionWindow = 16 * 1024 * 1024;  // whole connection, likewise
};

struct QuicDialSettings {
  std::string host;  // a name or an IP literal (IPv6 without brackets)
  uint16_t port = 0;
  std::string serverName;  // SNI; empty sends none (IP literals)
  std::string alpn;        // the only protocol offered; the handshake fails unless chosen
  // The peer check that replaces chain verification: the presented chain, leaf first, as
  // DER. Called on the io thread inside the handshake; an error fails the handshake with it.
  std::function<Status(const std::vector<std::vector<uint8_t>>& chainDER)> verifyPeer;
  QuicTransportLimits limits;
};

// Dials over a connected UDP socket with TLS 1.3 only, no session tickets, resumption or
// early data. Ends with the handshake done, or fails with a wrapped shared error; `ctx`
// bounds the whole dial.
Result<QuicConnPtr> dialQuic(const ContextPtr& ctx, const QuicDialSettings& settings);

}  // namespace sd

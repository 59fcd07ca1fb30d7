#pragma once
// The control channel's WebSocket connection: a small interface so that callers and tests
// do not depend on the transport library. session/ws_transport.h dials the real one (TLS
// over Boost.Beast); tests may implement WSConn themselves.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace sd {

enum class MessageKind { text, binary };

struct WSMessage {
  MessageKind kind = MessageKind::text;
  std::string data;
};

// WebSocket close status for a normal closure.
inline constexpr int kStatusNormalClosure = 1000;
// Largest inbound message the control channel accepts.
inline constexpr size_t kControlReadLimit = 10 * 1024 * 1024;
// A write handed over by WSConn::Post: its outcome arrives later.
class PendingWrite {
 public:
  virtual ~PendingWrite() = default;
  // Whether the write has ended, written or failed. Never blocks.
  virtual bool Done() = 0;
  // Waits until the write has ended and gives its outcome; may be called again.
  virtual Status Wait() = 0;
  // When the write ended (steady clock); waits for the end like Wait.
  virtual Clock::time_point EndedAt() = 0;
};

using PendingWritePtr = std::shared_ptr<PendingWrite>;

// A write whose outcome is already known.
class EndedWrite final : public PendingWrite {
 public:
  explicit EndedWrite(Status st) : st_(std::move(st)), at_(Clock::now()) {}
  bool Done() override { return true; }
  Status Wait() override { return st_; }
  Clock::time_point EndedAt() override { return at_; }

 private:
  Status st_;
  Clock::time_point at_;
};

class WSConn {
 public:
  virtual ~WSConn() = default;

  // Writes one whole message. Any number of threads may write at once; messages go out
  // one after another, never interleaved. Blocks until the message is written or fails.
  // When `ctx` ends before the message has started, nothing is written and the context's
  // error is returned; when it ends while the message is being written, the connection is
  // closed (a half-written message cannot be recovered).
  virtual Status Write(const ContextPtr& ctx, MessageKind kind, std::string_view data) = 0;

  // Like Write, but returns once the message is handed over rather than once it is
  // written, so the caller does not wait for the connection's thread. The message keeps
  // its place among writes started before and after it, and `ctx` cancels it the same way.
  // Dropping the handle does not cancel the write. This form writes before returning; a
  // connection that can hand writes over overrides it.
  virtual PendingWritePtr Post(const ContextPtr& ctx, MessageKind kind, std::string data) {
    return std::make_shared<EndedWrite>(Write(ctx, kind, data));
  }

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

}  // namespace sd

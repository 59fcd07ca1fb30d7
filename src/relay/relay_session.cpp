/*
 * Performs the join handshake on a relay connection, then runs the session that serves it and a
 * tee that sends copies of video frames. A session uses two threads: one accepts streams and hands
 * them to the router, the other watches for cancellation and for a hello that comes too late.
 * Either may find the end; the first recorded error stands, the other thread is released, and Done
 * closes last. The tee has a thread of its own with a single slot for the newest frame, and stops
 * when the session does.
 */
#include "relay/relay_session.h"

#include <pthread.h>

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "base/log.h"

namespace sd {
namespace {

using namespace std::chrono_literals;

// How often waits that watch two signals look at the second one.
constexpr auto kSignalPoll = 20ms;

class uniOpener final : public relaystream::LaneStreamOpener {
 public:
  explicit uniOpener(QuicConnPtr c) : conn_(std::move(c)) {}
  Result<QuicStreamPtr> OpenLaneStream(const ContextPtr& ctx) override {
    auto s = conn_->openUniStream(ctx);
    if (!s) return fail(Error::wrap("relay session: open qvideo uni stream", s.error()));
    return s;
  }

 private:
  QuicConnPtr conn_;
};

}  // namespace

std::string classifyJoinErr(const ContextPtr& ctx, const Error& err) {
  // The order decides the result: an idle timeout seen after ctx has ended counts as kJoinTimeout,
  // while the same error with ctx still live goes on to the connection check and becomes
  // kJoinRejected.
  if ((ctx && ctx->done()) || err.is(errDeadlineExceeded())) return kJoinTimeout;
  // The connection to the relay itself died.
  if (err.is(errQuicIdleTimeout()) || err.is(errQuicHandshakeTimeout())) return kJoinRejected;
  if (isQuicTimeout(err)) return kJoinTimeout;
  return kJoinRejected;
}

relayJoinResult runRelayJoin(const ContextPtr& ctx, const QuicConnPtr& conn,
                             const std::string& token, const std::string& attemptID,
                             Clock::duration limit) {
  auto join =
      relaystream::MarshalJoin(relaystream::kVersion, relaystream::kRoleDevice, token, attemptID);
  if (!join) return {kJoinSkipped, join.error(), nullptr};
  if (!conn) return {kJoinSkipped, Error("relay join: nil quic conn"), nullptr};
  auto jctx = Context::withTimeout(ctx, limit);
  auto stream = conn->openBidiStream(jctx);
  if (!stream) {
    // Classified before the cancel: afterwards jctx->done() would be true and any failure would
    // look like a timeout.
    auto r = classifyJoinErr(jctx, stream.error());
    jctx->cancel();
    return {r, stream.error(), nullptr};
  }
  QuicStreamPtr s = *stream;
  // The guard: a join whose context ends before it finished has its stream stopped.
  std::atomic<bool> finished{false};
  const uint64_t guard = jctx->onDone([&finished, s] {
    if (!finished.load()) s->cancel(1);
  });
  relayJoinResult res;
  std::array<uint8_t, 2> ack{};
  if (auto w = s->write(jctx, *join); !w) {
    res = {classifyJoinErr(jctx, w.error()), w.error(), nullptr};
  } else if (auto r = relaystream::readFull(*s, jctx, ack); !r) {
    res = {classifyJoinErr(jctx, r.error()), r.error(), nullptr};
  } else if (auto a = relaystream::ParseJoinAck(ack); !a) {
    res = {kJoinRejected, a.error(), nullptr};
  } else if (*a) {
    res = {kJoinEstablished, std::nullopt, s};
  } else {
    res = {kJoinRejected, Error("relay join: ack not accepted"), nullptr};
  }
  // Set first, so a guard firing now leaves an accepted stream alone. The guard also refers to
  // this local, so it is removed before the function returns.
  finished.store(true);
  jctx->removeOnDone(guard);
  jctx->cancel();
  return res;
}

Result<std::shared_ptr<RelaySession>> RelaySession::Start(ContextPtr ctx, QuicConnPtr conn,
                                                          uint8_t localCaps,
                                                          Clock::duration helloLimit) {
  if (!conn) return fail("relay session: nil quic conn");
  auto router = relaystream::DeviceRouter::New(localCaps);
  if (!router) return fail(router.error());
  if (helloLimit <= Clock::duration::zero()) helloLimit = kRelayHelloLimit;
  std::shared_ptr<RelaySession> s(
      new RelaySession(std::move(ctx), std::move(conn), std::move(*router), helloLimit));
  // The thread gets a raw pointer: a shared one would keep the session alive for as long as it
  // runs, and dropping the last owner could no longer end it. The destructor joins the thread, so
  // the pointer stays valid.
  s->thread_ = std::thread([raw = s.get()] {
    pthread_setname_np(pthread_self(), "sd-relay-run");
    raw->run();
  });
  return s;
}

RelaySession::RelaySession(ContextPtr ctx, QuicConnPtr conn,
                           std::unique_ptr<relaystream::DeviceRouter> r, Clock::duration helloLimit)
    : ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      router_(std::move(r)),
      sender_(
          std::make_shared<relaystream::FrameSender>(std::make_shared<uniOpener>(conn_), nullptr)),
      helloLimit_(helloLimit) {}

RelaySession::~RelaySession() {
  // The owner normally cancels first; a session dropped while running ends here.
  conn_->close(0, "");
  if (thread_.joinable()) thread_.join();
}

std::optional<Error> RelaySession::Err() const {
  std::lock_guard lk(mu_);
  return closeErr_;
}

void RelaySession::setErr(const Error& e) {
  std::lock_guard lk(mu_);
  // The first error wins. When the hello window runs out, watch records that and closes the
  // connection; the accept failure this causes in run does not replace it.
  if (!closeErr_) closeErr_ = e;
}

void RelaySession::holdJoinStream(QuicStreamPtr s) {
  std::lock_guard lk(mu_);
  joinStream_ = std::move(s);
}

bool RelaySession::waitHelloOrDone() const {
  for (;;) {
    if (HelloDoneChan().waitFor(kSignalPoll)) return true;
    // The hello may complete between the timed-out wait and the session's end, so it is read once
    // more instead of returning false.
    if (done_.closed()) return HelloDone();
  }
}

void RelaySession::watch() {
  // Taking and releasing watchMu_ before the notify keeps it from falling between watch's ctx
  // check and its wait, where it would be lost.
  const uint64_t cb = ctx_->onDone([this] {
    { std::lock_guard lk(watchMu_); }
    watchCv_.notify_all();
  });
  const auto helloDeadline = Clock::now() + helloLimit_;
  bool helloChecked = false;
  std::unique_lock lk(watchMu_);
  for (;;) {
    if (watchStop_) break;
    if (ctx_->done()) {
      lk.unlock();
      setErr(ctx_->err().value_or(errCanceled()));
      conn_->close(0, "");
      break;
    }
    if (!helloChecked && Clock::now() >= helloDeadline) {
      helloChecked = true;
      if (!router_->HelloDone()) {
        lk.unlock();
        setErr(Error("relay session: hello/ack が hello 窓内に完了しない"));
        conn_->close(0, "");
        break;
      }
    }
    // Once the window has been checked the wait has no deadline; one already past would make
    // wait_until return at once and the loop spin.
    if (helloChecked) {
      watchCv_.wait(lk);
    } else {
      watchCv_.wait_until(lk, helloDeadline);
    }
  }
  if (lk.owns_lock()) lk.unlock();
  ctx_->removeOnDone(cb);
}

void RelaySession::run() {
  std::thread watcher([this] {
    pthread_setname_np(pthread_self(), "sd-relay-watch");
    watch();
  });
  for (;;) {
    auto s = conn_->acceptBidiStream(ctx_);
    // An end the client asked for is recorded as the context's own error, whichever call
    // noticed it first.
    if (!s) {
      setErr(ctx_->done() ? ctx_->err().value_or(errCanceled()) : s.error());
      break;
    }
    if (auto st = router_->HandleStream(**s, ctx_); !st) {
      setErr(ctx_->done() ? ctx_->err().value_or(errCanceled()) : st.error());
      break;
    }
  }
  {
    std::lock_guard lk(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
  watcher.join();
  conn_->close(0, "");
  // Closed only after the watcher is joined, so whoever waits on Done finds the final Err and no
  // thread still about to set it.
  done_.close();
}

qvideoTee::qvideoTee(std::shared_ptr<relaystream::FrameSender> sender,
                     std::shared_ptr<const Signal> done, Bracket bracket)
    : sender_(std::move(sender)), done_(done), bracket_(std::move(bracket)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sd-relay-tee");
    run();
  });
}

qvideoTee::~qvideoTee() {
  close();
  if (thread_.joinable()) thread_.join();
}

void qvideoTee::Offer(std::span<const uint8_t> wire, uint64_t pts) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // The frame is copied and replaces one not yet taken: if frames with pts 10, 20 and 30 arrive
    // during one send, only 30 is taken next and the others are dropped.
    latest_.emplace(wire.begin(), wire.end());
    pts_ = pts;
    kick_ = true;
  }
  cv_.notify_one();
}

void qvideoTee::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::pair<std::vector<uint8_t>, uint64_t>> qvideoTee::take() {
  std::lock_guard lk(mu_);
  if (!latest_) return std::nullopt;
  auto out = std::pair{std::move(*latest_), pts_};
  latest_.reset();
  return out;
}

void qvideoTee::run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // The session's end is seen within a poll period even without close.
      while (!kick_ && !closed_ && !(done_ && done_->closed())) cv_.wait_for(lk, kSignalPoll);
      if (closed_ || (done_ && done_->closed())) return;
      kick_ = false;
    }
    auto f = take();
    // An Offer landing after kick_ was cleared but before take gives its frame to this round and
    // leaves kick_ set; the next round then finds the slot empty.
    if (!f) continue;
    // A share revoked meanwhile refuses the bracket: the frame is dropped, never sent.
    bool admitted = !bracket_ || bracket_([&] {
      auto wctx = Context::withTimeout(Context::background(), kQVideoWriteLimit);
      auto [n, st] = sender_->SendFrame(wctx, relaystream::kLaneQVideoStream, f->first, f->second);
      wctx->cancel();
      if (!st) {
        logf("qvideo 検証搬送 送出失敗 (frame_seq={}, {}B): {}", n, f->first.size(), st.error());
      } else {
        sent_.fetch_add(1);
      }
    });
    if (!admitted) refused_.fetch_add(1);
  }
}

// Dropping the last owner closes the tee and joins its thread.
std::shared_ptr<qvideoTee> startQVideoTee(std::shared_ptr<relaystream::FrameSender> sender,
                                          std::shared_ptr<const Signal> done,
                                          qvideoTee::Bracket bracket) {
  return std::make_shared<qvideoTee>(std::move(sender), done, std::move(bracket));
}

}  // namespace sd

// The peer connection over GStreamer's webrtcbin (see webrtc_session.h).

#include "rtc/webrtc_session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "base/log.h"

namespace sd::rtc {
namespace {

using namespace std::chrono_literals;

// Bound on webrtcbin's answer to one of its actions (offer, descriptions): it answers from
// its own thread at once; a stuck pipeline must still not hold the caller.
constexpr auto kActionLimit = 5s;
// How often a wait looks at its context.
constexpr auto kWaitSlice = 20ms;
// Given both to the payloader and to the caps of the track's pad; the two have to agree for the
// pads to link.
constexpr int kPayloadType = 96;

void ensureInit() {
  // Sessions may be created on several threads; GStreamer is initialised by the first, and the
  // others wait until that is done.
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// What GStreamer's threads call back with is never a pointer to our memory but a number
// looked up under a lock of ours: the hand-over then happens under that lock, where
// ThreadSanitizer sees it, and a callback that comes late finds nothing.
uintptr_t nextHandle() {
  // Starts at 1, so a handle passed as a pointer is not null. Handles count up instead of being
  // reused, which keeps a late callback from finding a newer object under an old number.
  static std::atomic<uintptr_t> next{1};
  return next.fetch_add(1);
}
gpointer asData(uintptr_t h) {
  return reinterpret_cast<gpointer>(h);
}
uintptr_t fromData(gpointer p) {
  return reinterpret_cast<uintptr_t>(p);
}

// A wait for a GstPromise that may outlive its waiter (a wait that gave up).
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

std::mutex promisesMu;
// Weak, so an entry does not keep a wait alive; the Promise owns it.
std::map<uintptr_t, std::weak_ptr<PromiseWait>> promises;  // guarded by promisesMu

// Runs on whichever thread replies to or interrupts the promise. The map's lock is released before
// the wait's own is taken, so the two are not nested, and w keeps the wait alive even if its
// Promise goes away in between.
void promiseChanged(GstPromise*, gpointer data) {
  std::shared_ptr<PromiseWait> w;
  {
    std::lock_guard lk(promisesMu);
    auto it = promises.find(fromData(data));
    if (it != promises.end()) w = it->second.lock();
  }
  if (!w) return;
  std::lock_guard lk(w->mu);
  w->done = true;
  w->cv.notify_all();
}

struct Promise {
  std::shared_ptr<PromiseWait> wait = std::make_shared<PromiseWait>();
  const uintptr_t handle = nextHandle();
  GstPromise* p;
  Promise() {
    {
      std::lock_guard lk(promisesMu);
      // Registered before the GstPromise exists, so its first change already finds the wait.
      promises.emplace(handle, wait);
    }
    p = gst_promise_new_with_change_func(promiseChanged, asData(handle), nullptr);
  }
  ~Promise() {
    // The interrupt can call promiseChanged on this very thread, and that takes promisesMu; taking
    // the lock any earlier here would deadlock. It matters after a wait that gave up, when the
    // promise is still pending.
    gst_promise_interrupt(p);
    gst_promise_unref(p);
    std::lock_guard lk(promisesMu);
    promises.erase(handle);
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // The reply once it came (null for an action that replies with nothing), or the error.
  Result<const GstStructure*> await(const ContextPtr& ctx, std::string_view what) {
    // The limit holds even without a context. The wait goes in short slices because a context that
    // ends does not signal this condition variable.
    const auto deadline = Clock::now() + kActionLimit;
    std::unique_lock lk(wait->mu);
    while (!wait->done) {
      if (ctx && ctx->done()) return fail(*ctx->err());
      if (Clock::now() >= deadline) return fail(fmt::format("webrtc: {}: no answer", what));
      wait->cv.wait_for(lk, kWaitSlice);
    }
    lk.unlock();
    // done says only that the promise changed, not how. The wait returns at once here and tells a
    // reply from an interruption.
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
      return fail(fmt::format("webrtc: {}: interrupted", what));
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      // This hands out a copy of the error, which is ours to free.
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      std::string msg = err && err->message ? err->message : "failed";
      if (err) g_error_free(err);
      return fail(fmt::format("webrtc: {}: {}", what, msg));
    }
    // The structure belongs to the promise, so callers must finish with it before the Promise is
    // destroyed.
    return reply;
  }
};

// Gives the enum's short name, such as "connected"; a value the enum does not know gives
// "unknown".
std::string stateName(GstWebRTCPeerConnectionState s) {
  GEnumClass* cls = G_ENUM_CLASS(g_type_class_ref(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE));
  GEnumValue* v = g_enum_get_value(cls, s);
  std::string name = v ? v->value_nick : "unknown";
  g_type_class_unref(cls);
  return name;
}

std::string stunURI(const std::string& server) {
  if (server.empty() || server.starts_with("stun://")) return server;
  if (server.starts_with("stun:")) return "stun://" + server.substr(5);
  return "stun://" + server;
}

// The candidates gathered by `mline` added to their media sections, for a description that
// does not carry them itself.
std::string withCandidates(const std::string& sdp,
                           const std::vector<std::pair<unsigned, std::string>>& cands) {
  // One candidate line anywhere means the description carries its own, and adding ours would
  // repeat them.
  if (sdp.find("a=candidate:") != std::string::npos || cands.empty()) return sdp;
  std::string out;
  // Counts the m= lines passed; -1 is the session part, which takes no candidates. A section's
  // candidates are written when the next m= line or the end of the text closes it, so index 0
  // lands at the end of the first section.
  int mline = -1;
  auto flush = [&](int m) {
    if (m < 0) return;
    for (const auto& [idx, c] : cands) {
      if (static_cast<int>(idx) == m) out += "a=" + c + "\r\n";
    }
  };
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // A last line without a newline: end is set so that the substr below still covers its final
    // character.
    if (end == std::string::npos) end = sdp.size() - 1;
    std::string line = sdp.substr(pos, end + 1 - pos);
    if (line.starts_with("m=")) {
      flush(mline);
      ++mline;
    }
    out += line;
    pos = end + 1;
  }
  flush(mline);
  return out;
}

}  // namespace

std::shared_ptr<Session::Impl> findImpl(gpointer data);
void forgetImpl(uintptr_t handle);

// Owned by the Session and reached from GStreamer's threads through findImpl, whose shared pointer
// keeps it alive while a callback runs. Those threads, the loop thread and the callers share the
// fields under mu.
struct Session::Impl {
  Config cfg;
  const uintptr_t handle = nextHandle();
  GMainContext* gctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GstElement* pipeline = nullptr;  // owns the elements below
  GstElement* appsrc = nullptr;
  GstElement* webrtc = nullptr;
  GSource* bus = nullptr;

  // A leaf lock: never held across a GStreamer call that can wait or a callback.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Samples are taken only while connected: before, they would wait in the pipeline and
  // reach the peer late, in a burst, once it connects.
  bool connected = false;
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  std::vector<std::pair<unsigned, std::string>> candidates;
  std::deque<std::string> states;  // seen on a streaming thread, not yet delivered
  std::string lastState;           // the last one delivered
  std::function<void(const std::string&)> onState;
  std::optional<Clock::time_point> firstSample;
  // Below the first timestamp, 0, so the first sample passes the check in WriteSample unchanged.
  int64_t lastPts = -1;
  uint64_t samples = 0;

  ~Impl() { teardown(); }

  // Can run twice, as after Close and again from the destructor, since each resource is cleared
  // once released. The order matters: signals are cut and the pipeline stopped first, the loop
  // thread is joined before the bus source and loop it uses are released, and the handle is
  // forgotten last. It must not be called on the loop thread, which cannot join itself.
  void teardown() {
    if (pipeline) {
      if (webrtc) g_signal_handlers_disconnect_by_data(webrtc, asData(handle));
      gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (bus) {
      g_source_destroy(bus);
      g_source_unref(bus);
      bus = nullptr;
    }
    if (pipeline) gst_object_unref(pipeline);
    pipeline = appsrc = webrtc = nullptr;
    if (loop) g_main_loop_unref(loop);
    loop = nullptr;
    GMainContext* ctx;
    {
      std::lock_guard lk(mu);
      // Swapped out under the lock because onConnectionState takes its own reference there: it
      // gets either a live context or null, not one being freed.
      ctx = std::exchange(gctx, nullptr);
    }
    if (ctx) g_main_context_unref(ctx);
    forgetImpl(handle);
  }

  // On the loop thread: the states noted since the last delivery, each change once.
  static gboolean deliverStates(gpointer data) {
    auto self = findImpl(data);
    if (!self) return G_SOURCE_REMOVE;
    for (;;) {
      std::string s;
      std::function<void(const std::string&)> cb;
      {
        std::lock_guard lk(self->mu);
        // Checked for each state, so once Close has set closed no further queued state is
        // delivered.
        if (self->states.empty() || self->closed) return G_SOURCE_REMOVE;
        s = std::move(self->states.front());
        self->states.pop_front();
        // Repeats are dropped: connecting, connecting, connected is delivered as connecting,
        // connected.
        if (s == self->lastState) continue;
        self->lastState = s;
        cb = self->onState;
      }
      // Called without the lock, so the callback may use methods that take it, such as
      // WriteSample. It must not call Close, which would join the thread it is running on.
      if (cb) cb(s);
    }
  }

  // Streaming threads: note, wake, post; nothing more.
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = findImpl(data);
    if (!self) return;
    GstWebRTCPeerConnectionState st;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    {
      std::lock_guard lk(self->mu);
      if (self->closed) return;
      // Any state other than connected turns samples away again, so a connection that drops stops
      // taking them at once.
      self->connected = st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
      self->states.push_back(stateName(st));
    }
    GMainContext* ctx;
    {
      std::lock_guard lk(self->mu);
      // A reference of its own, so that a teardown running meanwhile cannot free the context
      // before the call below has used it.
      ctx = self->gctx ? g_main_context_ref(self->gctx) : nullptr;
    }
    if (!ctx) return;
    // Hands the delivery to the loop thread, so user code does not run on a streaming thread. The
    // handle travels instead of a pointer, and deliverStates looks it up again.
    g_main_context_invoke(ctx, deliverStates, data);
    g_main_context_unref(ctx);
  }

  static void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = findImpl(data);
    if (!self) return;
    GstWebRTCICEGatheringState st;
    g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
    std::lock_guard lk(self->mu);
    self->gathering = st;
    // Wakes CreateOffer, which waits for gathering to complete.
    self->cv.notify_all();
  }

  static void onCandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
    auto self = findImpl(data);
    if (!self) return;
    std::lock_guard lk(self->mu);
    // Stored without the "a=" prefix, which withCandidates adds. The index is the number of the
    // media section.
    if (cand) self->candidates.emplace_back(mline, cand);
  }

  // Logs pipeline errors and keeps watching; it neither closes the session nor reports a state.
  static gboolean onBus(GstBus*, GstMessage* msg, gpointer) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      logf("WebRTC: pipeline error: {}", err && err->message ? err->message : "unknown");
      if (err) g_error_free(err);
    }
    return G_SOURCE_CONTINUE;
  }

  Status build() {
    // Looked up first so that the error can name the missing plugin element; a failed creation
    // further down only says that some element is missing.
    for (const char* name : {"appsrc", "h264parse", "rtph264pay", "webrtcbin"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) return fail(fmt::format("webrtc: GStreamer element {} is not installed", name));
      gst_object_unref(f);
    }
    {
      std::lock_guard lk(mu);  // the state notes read it from streaming threads
      gctx = g_main_context_new();
    }
    loop = g_main_loop_new(gctx, FALSE);
    pipeline = gst_pipeline_new(nullptr);
    appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !appsrc || !parse || !pay || !webrtc) {
      for (GstElement* e : {appsrc, parse, pay, webrtc}) {
        // These elements are in no bin yet, so nothing else would release them. Sinking the
        // floating reference first makes it ours to drop.
        if (e && !gst_object_get_parent(GST_OBJECT(e))) gst_object_unref(gst_object_ref_sink(e));
      }
      // They were just released; teardown, which New calls after a failure, must not touch them.
      // The pipeline is left for it to free.
      appsrc = webrtc = nullptr;
      return fail("webrtc: the pipeline's elements could not be made");
    }
    // From here the pipeline owns the elements, so the failure returns below need not release
    // them.
    gst_bin_add_many(GST_BIN(pipeline), appsrc, parse, pay, webrtc, nullptr);

    GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // Each buffer is one whole access unit and carries the timestamp WriteSample gives it. Not
    // blocking matters because WriteSample pushes while holding mu. The 16 MiB limit is cast
    // because the property is 64 bits wide and a plain int would be misread in the variable
    // arguments.
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, "caps",
                 h264, "block", FALSE, "max-bytes", static_cast<guint64>(16 << 20), nullptr);
    gst_caps_unref(h264);
    // A lagging pipeline drops the newest units rather than blocking the send loop.
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    // Repeats the parameter sets with every IDR frame. The offer leaves them out (see fixFmtp), so
    // the receiver has to get them from the stream.
    gst_util_set_object_arg(G_OBJECT(pay), "config-interval", "-1");
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    g_object_set(pay, "pt", kPayloadType, nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    if (!cfg.stunServer.empty()) {
      g_object_set(webrtc, "stun-server", stunURI(cfg.stunServer).c_str(), nullptr);
    }
    if (!gst_element_link_many(appsrc, parse, pay, nullptr)) {
      return fail("webrtc: the H.264 elements do not link");
    }

    // The codec is fixed here, so the offer is made without waiting for the first unit.
    GstCaps* rtp = gst_caps_from_string(
        fmt::format("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                    "payload={},packetization-mode=(string)1",
                    kPayloadType)
            .c_str());
    GstPadTemplate* templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    // The caps go with the request so that webrtcbin knows the codec before any data flows. Any of
    // the null results is caught by linked below.
    GstPad* sink = templ ? gst_element_request_pad(webrtc, templ, nullptr, rtp) : nullptr;
    GstPad* src = gst_element_get_static_pad(pay, "src");
    const bool linked = sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (src) gst_object_unref(src);
    if (linked) {
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_object_get(sink, "transceiver", &trans, nullptr);
      if (trans) {
        // Send only: the peer gets our video and is offered no way to send its own. The same caps
        // as the pad's are set as the codec preference.
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                     "codec-preferences", rtp, nullptr);
        gst_object_unref(trans);
      }
    }
    // Drops only our reference; webrtcbin keeps its pad.
    if (sink) gst_object_unref(sink);
    gst_caps_unref(rtp);
    if (!linked) return fail("webrtc: adding the video track failed");

    if (!cfg.localAddresses.empty()) {
      GObject* ice = nullptr;
      g_object_get(webrtc, "ice-agent", &ice, nullptr);
      if (!ice) return fail("webrtc: no ICE agent");
      bool ok = true;
      for (const auto& a : cfg.localAddresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &added);
        // All addresses are offered even after one is refused, but a single refusal fails the
        // session.
        ok = ok && added;
      }
      g_object_unref(ice);
      if (!ok) return fail("webrtc: a local address was refused");
    }

    // Connected before the pipeline starts, so the first state changes and candidates are not
    // missed. Each gets the handle, not this object.
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState),
                     asData(handle));
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering),
                     asData(handle));
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), asData(handle));

    GstBus* b = gst_element_get_bus(pipeline);
    bus = gst_bus_create_watch(b);
    gst_object_unref(b);
    // The watch calls this with the arguments of a bus callback, while g_source_set_callback takes
    // the generic function type; hence the cast.
    g_source_set_callback(bus, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+onBus)),
                          this, nullptr);
    g_source_attach(bus, gctx);
    // Capturing this is fine because teardown joins the thread before the object goes away. The
    // context is made the thread's default, so GLib code running in callbacks uses it too.
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "sd-rtc");
      g_main_context_push_thread_default(gctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(gctx);
    });
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail("webrtc: the pipeline does not start");
    }
    return {};
  }
};

namespace {

std::mutex implsMu;
// Weak, so that a registered session can still be destroyed and a callback arriving later gets
// null.
std::map<uintptr_t, std::weak_ptr<Session::Impl>> impls;  // guarded by implsMu

}  // namespace

// The returned pointer is taken under the map's lock and keeps the object alive for as long as the
// callback holds it.
std::shared_ptr<Session::Impl> findImpl(gpointer data) {
  std::lock_guard lk(implsMu);
  auto it = impls.find(fromData(data));
  return it == impls.end() ? nullptr : it->second.lock();
}

void forgetImpl(uintptr_t handle) {
  std::lock_guard lk(implsMu);
  impls.erase(handle);
}

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  Close();
}

Result<std::unique_ptr<Session>> Session::New(const Config& cfg) {
  ensureInit();
  auto impl = std::make_shared<Impl>();
  impl->cfg = cfg;
  {
    std::lock_guard lk(implsMu);
    // Registered before build, because callbacks can arrive as soon as the pipeline starts.
    impls.emplace(impl->handle, impl);
  }
  if (auto st = impl->build(); !st) {
    // build may stop half way, with the thread already running; teardown releases whatever exists
    // by then.
    impl->teardown();
    return fail(st.error());
  }
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

// Makes the offer, rewrites it, sets it as the local description, waits for candidates and returns
// the resulting text. It blocks: up to the action limit for each of the two actions plus the
// configured gathering limit, and it ends early when the context does or the session closes.
Result<std::string> Session::CreateOffer(const ContextPtr& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return fail("webrtc: session closed");
  }
  GstWebRTCSessionDescription* offer = nullptr;
  {
    // Scoped so that the promise lives until the offer has been copied out of its reply, and no
    // longer.
    Promise p;
    g_signal_emit_by_name(s.webrtc, "create-offer", nullptr, p.p);
    auto reply = p.await(ctx, "create offer");
    if (!reply) return fail(reply.error());
    if (!*reply) return fail("webrtc: create offer: no offer");
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer) return fail("webrtc: create offer: no offer");
  }
  gchar* made = gst_sdp_message_as_text(offer->sdp);
  gst_webrtc_session_description_free(offer);
  // Rewritten before it is set, so that webrtcbin works from the same description the peer will
  // receive.
  const std::string text = rewriteOffer(made ? made : "");
  g_free(made);

  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(text.c_str(), &msg);
  if (!msg) return fail("webrtc: create offer: the rewritten offer does not parse");
  // The description takes over msg, so freeing the description frees both.
  GstWebRTCSessionDescription* local =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  {
    Promise p;
    g_signal_emit_by_name(s.webrtc, "set-local-description", local, p.p);
    gst_webrtc_session_description_free(local);
    if (auto reply = p.await(ctx, "set local description"); !reply) return fail(reply.error());
  }

  // ICE gathering, bounded.
  const auto deadline = Clock::now() + s.cfg.gatherLimit;
  std::vector<std::pair<unsigned, std::string>> cands;
  {
    std::unique_lock lk(s.mu);
    // Running out of time is not an error: the offer then goes out with the candidates found so
    // far. Close and a finished gathering wake the wait; the slices are for the context.
    while (s.gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !s.closed &&
           Clock::now() < deadline) {
      if (ctx && ctx->done()) return fail(*ctx->err());
      s.cv.wait_for(lk, std::min<Clock::duration>(kWaitSlice, deadline - Clock::now()));
    }
    if (s.closed) return fail("webrtc: session closed");
    cands = s.candidates;
  }
  if (ctx && ctx->done()) return fail(*ctx->err());
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(s.webrtc, "local-description", &desc, nullptr);
  if (!desc) return fail("webrtc: create offer: no local description");
  gchar* final = gst_sdp_message_as_text(desc->sdp);
  gst_webrtc_session_description_free(desc);
  // Read back from webrtcbin, the text is rewritten once more, and the gathered candidates are
  // added only if it holds none.
  std::string out = withCandidates(rewriteOffer(final ? final : ""), cands);
  g_free(final);
  return out;
}

// Blocks until webrtcbin has taken the answer or the action limit passes; there is no context to
// end it sooner.
Status Session::SetAnswer(const std::string& sdp) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return fail("webrtc: session closed");
  }
  GstSDPMessage* msg = nullptr;
  // The parser may leave a message behind even when it fails, so it is freed on this path too.
  if (sdp.empty() || gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    return fail("webrtc: the answer is not a session description");
  }
  // An answer without media parses but could not accept the video track, so it is refused before
  // webrtcbin sees it.
  if (gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return fail("webrtc: the answer has no media");
  }
  GstWebRTCSessionDescription* desc =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  Promise p;
  g_signal_emit_by_name(s.webrtc, "set-remote-description", desc, p.p);
  gst_webrtc_session_description_free(desc);
  if (auto reply = p.await(nullptr, "set remote description"); !reply) return fail(reply.error());
  return {};
}

void Session::OnStateChange(std::function<void(const std::string&)> cb) {
  std::lock_guard lk(impl_->mu);
  // States delivered before this are not repeated to the new callback, so set it before the
  // connection starts.
  impl_->onState = std::move(cb);
}

Status Session::WriteSample(std::span<const uint8_t> au,
                            std::chrono::steady_clock::time_point captured) {
  Impl& s = *impl_;
  // Held through the push, so Close cannot begin its teardown while a sample is going into appsrc;
  // after Close the closed flag turns the call away.
  std::lock_guard lk(s.mu);
  if (s.closed || !s.appsrc) return fail("webrtc: session closed");
  if (au.empty()) return fail("webrtc: empty sample");
  if (!s.connected) return fail("webrtc: not connected");
  // Set by the first sample taken while connected, so timestamps start at 0 there and not at the
  // session's creation.
  if (!s.firstSample) s.firstSample = captured;
  // RTP time follows the capture clock; a unit never goes back in time.
  int64_t pts =
      std::chrono::duration_cast<std::chrono::nanoseconds>(captured - *s.firstSample).count();
  // With 33000000 ns as the last timestamp, a unit captured at the same time or earlier gets
  // 33000001.
  if (pts <= s.lastPts) pts = s.lastPts + 1;
  s.lastPts = pts;
  // Copies the unit, so the caller may reuse its memory after the return.
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DTS(buf) = static_cast<GstClockTime>(pts);
  // Takes over the buffer whatever the result, so it is not released on failure.
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(s.appsrc), buf);
  if (r != GST_FLOW_OK)
    return fail(fmt::format("webrtc: sample refused: {}", gst_flow_get_name(r)));
  // Counts units appsrc accepted, not units that reached the peer.
  ++s.samples;
  return {};
}

uint64_t Session::samplesWritten() const {
  std::lock_guard lk(impl_->mu);
  return impl_->samples;
}

// Later calls return at once. The flag is set before teardown, so waiting offers, queued states
// and new samples stop first.
void Session::Close() {
  if (!impl_) return;
  Impl& s = *impl_;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.states.clear();
    // Nothing is reported again if "closed" was already the last state delivered.
    if (s.lastState != "closed") cb = s.onState;
    s.lastState = "closed";
    s.cv.notify_all();
  }
  s.teardown();
  // Called after the loop thread has been joined, so no other state can follow it. It runs on the
  // thread that called Close, without the lock.
  if (cb) cb("closed");
}

}  // namespace sd::rtc

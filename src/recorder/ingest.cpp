/*
 * Carries sent video frames through an in-memory queue and an on-disk spool to the notary.
 * FrameTap's worker wraps a queued frame in an envelope and passes it to its destination, normally
 * Uploader::Enqueue, which numbers, seals and stores it. Run takes the lowest pending number,
 * posts that file, and drops it from the queue once an anchor came back. The two sides meet in
 * pending_ and the counters, guarded by mu_, and in the spool files. New runs recover before
 * handing out the uploader, so the state found on disk is settled before the first Enqueue or Run.
 */
#include "recorder/ingest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/env.h"
#include "base/log_format.h"
#include "notary/media.h"
#include "notary/notary_http.h"

namespace sd::ingest {

namespace {

std::string errnoText(int e) {
  return std::strerror(e);
}

Error sysError(const std::string& prefix, int e) {
  return Error(fmt::format("{}: {}", prefix, errnoText(e)));
}

// Reads in 64 KiB pieces and checks the size after each, so an oversized file costs at most one
// piece beyond the cap. A file of exactly kMaxSealedChunk bytes passes. O_NOFOLLOW makes a
// symbolic link in the chunk's place an error.
Result<Bytes> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("open " + path, errno));
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it; the spool writers below do the same.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > kMaxSealedChunk) {
      ::close(fd);
      return fail("read " + path + ": larger than the chunk cap");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

const Error& errChunkTooLarge() {
  static const Error e("ingest: chunk exceeds server cap");
  return e;
}
const Error& errSessionClosed() {
  static const Error e("ingest: session is closed for further chunks");
  return e;
}
const Error& errSpoolFull() {
  static const Error e("ingest: spool is full");
  return e;
}

// Leading zeros are accepted, which chunk file names need: "00000000000000000007" gives 7.
// "18446744073709551616", one past the maximum, passes the digit test but makes from_chars report
// overflow, so the result is none.
std::optional<uint64_t> parseDecimalU64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The upper clamp also keeps later conversions to a finer duration in range: 10^9 seconds are
// 10^18 nanoseconds, still below the signed 64-bit limit of about 9.2 × 10^18.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value) {
  auto n = parseDecimalU64(trimSpace(value));
  if (!n || *n == 0) return std::nullopt;
  // Beyond any sane wait; the caller caps it anyway.
  if (*n > 1'000'000'000ull) return std::chrono::seconds(1'000'000'000ll);
  return std::chrono::seconds(static_cast<int64_t>(*n));
}

// The cap applies before the random factor, so the result lies between half the capped delay and
// just under all of it. With a 60 s cap, a delay of 8 s and u = 0.5 give 8 × 0.75 = 6 s; a delay
// of 300 s is first cut to 60 s and gives 30 s up to just under 60 s.
Clock::duration jittered(Clock::duration delay, Clock::duration cap, double u) {
  if (delay > cap) delay = cap;
  if (u < 0) u = 0;
  if (u >= 1) u = std::nextafter(1.0, 0.0);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(ns) * (0.5 + 0.5 * u)));
}

// Twenty digits hold the largest 64-bit number, so names sort in the same order as their numbers.
// recover parses the number back out of this form, so the two must change together.
std::string chunkName(uint64_t seq) {
  return fmt::format("chunk-{:020d}.ct", seq);
}

// --- Uploader ---

Result<std::unique_ptr<Uploader>> New(Config cfg) {
  // The checks on the session come before anything touches the disk. `s` refers into `cfg` and
  // must not be used after `cfg` is moved into the uploader below.
  const Session& s = cfg.session;
  if (s.Party != "O" && s.Party != "C") return fail("ingest: party must be O or C");
  if (s.BaseURL.empty() || s.Org.empty() || s.SessionID.empty()) {
    return fail("ingest: BaseURL, Org and SessionID are required");
  }
  if (s.SignKey.size() != 64 || s.OperatorPK.size() != 32 || s.ClientPK.size() != 32) {
    return fail("ingest: signing and pinned keys are required");
  }
  if (s.StreamKey.size() != 32) return fail("ingest: stream key must be 32 bytes");
  if (cfg.SpoolDir.empty()) return fail("ingest: SpoolDir is required");
  if (auto st = durable::makePrivateDir(cfg.SpoolDir); !st) {
    return fail(Error::wrap("ingest: create spool", st.error()));
  }
  // The default must be in place before recover, which may persist a new counter through this
  // hook.
  if (!cfg.syncDir) cfg.syncDir = durable::SyncDir;
  // A trial flush at start: a volume that cannot sync a folder is refused here instead of at the
  // first chunk.
  if (auto st = cfg.syncDir(cfg.SpoolDir); !st) {
    return fail(
        Error::wrap("ingest: spool dir is not durably syncable (use a local ext4/xfs/APFS volume)",
                    st.error()));
  }
  if (cfg.session.SuiteID == 0) cfg.session.SuiteID = 1;
  if (cfg.MaxRetryInterval.count() <= 0) cfg.MaxRetryInterval = kDefaultMaxRetry;
  if (cfg.MaxSpoolBytes == 0) cfg.MaxSpoolBytes = kDefaultMaxSpoolBytes;
  auto url = notary::joinURL(cfg.session.BaseURL, "/diag/api/notary/ingest");
  std::unique_ptr<Uploader> up(new Uploader());
  if (url) up->url_ = *url;  // a bad base URL is a terminal error of the first send
  up->http_ = notary::clientOrNew(cfg.HTTPClient);
  // recover works on cfg_, so the move has to come first. It takes no lock, because no other
  // thread can know the uploader yet.
  up->cfg_ = std::move(cfg);
  if (auto st = up->recover(); !st) return fail(st.error());
  return up;
}

Uploader::~Uploader() = default;

void Uploader::timing(std::string_view step, Clock::time_point since) const {
  if (cfg_.OnTiming) cfg_.OnTiming(step, Clock::now() - since);
}

// Rebuilds the counter and the queue from the spool folder. A missing counter file means a fresh
// spool starting at 1; an unreadable or malformed one is an error, since a guessed counter could
// repeat a used number.
Status Uploader::recover() {
  const std::string& dir = cfg_.SpoolDir;
  nextSeq_ = 1;
  std::string seqPath = dir + "/seq.next";
  struct stat st {};
  if (::lstat(seqPath.c_str(), &st) == 0) {
    auto text = readFileLimited(seqPath, 64);
    if (!text) return fail(Error::wrap("ingest: read seq file", text.error()));
    auto n = parseDecimalU64(trimSpace(*text));
    if (!n) {
      return fail(Error::wrap("ingest: corrupt seq file",
                              Error(fmt::format("not a decimal number: {}", goQuote(*text)))));
    }
    if (*n == 0) {
      return fail(Error::wrap("ingest: corrupt seq file", Error("sequence numbers start at 1")));
    }
    nextSeq_ = *n;
  } else if (errno != ENOENT) {
    return fail(Error::wrap("ingest: read seq file", sysError(seqPath, errno)));
  }

  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::wrap("ingest: scan spool", sysError(dir, errno)));
  // The names are collected before any file is removed, so the unlinks below do not alter the
  // folder while it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::vector<uint64_t> found;
  uint64_t bytes = 0;
  for (const std::string& name : names) {
    std::string_view n = name;
    if (!n.starts_with("chunk-")) continue;
    // A leftover temporary file never reached its rename, so Enqueue never reported that chunk as
    // stored. Its number stays used, because the counter was persisted before the file was opened.
    if (n.ends_with(".ct.tmp")) {
      ::unlink((dir + "/" + name).c_str());
      continue;
    }
    // Chunks kept after upload end in ".ct.ok" and are passed over here: neither queued again nor
    // counted in the spool size.
    if (!n.ends_with(".ct")) continue;
    // Cuts off the 6 characters of "chunk-" and the 3 of ".ct". A name with anything but digits in
    // between stops the start-up.
    auto num = parseDecimalU64(n.substr(6, n.size() - 6 - 3));
    if (!num) return fail(fmt::format("ingest: foreign file in spool: {}", goQuote(name)));
    found.push_back(*num);
    struct stat cs {};
    if (::stat((dir + "/" + name).c_str(), &cs) == 0) bytes += static_cast<uint64_t>(cs.st_size);
  }
  // readdir returns names in no particular order, while Run sends from the front and needs
  // ascending numbers.
  std::sort(found.begin(), found.end());
  pending_.assign(found.begin(), found.end());
  spoolBytes_ = bytes;
  // Normally the counter is past every chunk: with chunk 7 spooled it reads 8 and nothing happens.
  // A chunk at or above the counter means the counter file is behind, so it jumps to the next
  // multiple of kRecoveryStep: a highest chunk of 5 gives 1048576, and 1048576 gives 2097152.
  if (!found.empty() && found.back() >= nextSeq_) {
    uint64_t m = found.back();
    // The jump must leave room above m; near the top of the range it would wrap to small
    // numbers that were used before.
    if (m / kRecoveryStep >= UINT64_MAX / kRecoveryStep) {
      return fail(
          fmt::format("ingest: corrupt spool: chunk number {} leaves no room for new numbers", m));
    }
    uint64_t next = (m / kRecoveryStep + 1) * kRecoveryStep;
    // The jump reaches the disk before it is used, as with ordinary numbers in Enqueue.
    if (auto p = persistNextSeq(next); !p) return p;
    nextSeq_ = next;
  }
  return {};
}

// Replaces the counter file in one step. The data is synced before the rename, or a crash could
// leave the final name on incomplete contents; the folder sync then makes the rename itself last.
// A crash in between leaves the old number or the new one. A stale temporary file is harmless, as
// the next call truncates it.
Status Uploader::persistNextSeq(uint64_t n) {
  auto t0 = Clock::now();
  std::string tmp = cfg_.SpoolDir + "/seq.next.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::wrap("ingest: seq persist", sysError(tmp, errno)));
  std::string text = std::to_string(n);
  if (!writeAll(fd, asBytes(text))) {
    int e = errno;
    ::close(fd);
    return fail(Error::wrap("ingest: seq write", sysError(tmp, e)));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::wrap("ingest: seq sync", sysError(tmp, e)));
  }
  if (::close(fd) != 0) return fail(Error::wrap("ingest: seq close", sysError(tmp, errno)));
  if (::rename(tmp.c_str(), (cfg_.SpoolDir + "/seq.next").c_str()) != 0) {
    return fail(Error::wrap("ingest: seq commit", sysError(tmp, errno)));
  }
  if (auto st = cfg_.syncDir(cfg_.SpoolDir); !st) {
    return fail(Error::wrap("ingest: seq dir sync", st.error()));
  }
  timing("persist_next_seq", t0);
  return {};
}

// Uses the same order as persistNextSeq: write, sync, rename, sync the folder. The ".ct" name
// therefore appears only on complete contents, which is what lets recover queue such files without
// inspecting them.
Status Uploader::writeChunk(uint64_t seq, ByteView sealed) {
  std::string final = cfg_.SpoolDir + "/" + chunkName(seq);
  std::string tmp = final + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::wrap("ingest: spool open", sysError(tmp, errno)));
  if (!writeAll(fd, sealed)) {
    int e = errno;
    ::close(fd);
    return fail(Error::wrap("ingest: spool write", sysError(tmp, e)));
  }
  auto t0 = Clock::now();
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::wrap("ingest: spool sync", sysError(tmp, e)));
  }
  timing("write_durable_file_sync", t0);
  if (::close(fd) != 0) return fail(Error::wrap("ingest: spool close", sysError(tmp, errno)));
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    return fail(Error::wrap("ingest: spool commit", sysError(tmp, errno)));
  }
  t0 = Clock::now();
  if (auto st = cfg_.syncDir(cfg_.SpoolDir); !st) {
    return fail(Error::wrap("ingest: spool dir sync", st.error()));
  }
  timing("write_durable_dir_sync", t0);
  return {};
}

// Holds mu_ through the disk writes, so numbers are assigned and queued in the same order even
// with several callers. Pending, FinalizeState and Run's look at the queue wait meanwhile.
Result<uint64_t> Uploader::Enqueue(ByteView plaintext) {
  std::lock_guard lk(mu_);
  if (closed_) return fail(errSessionClosed());
  // Once persisting the counter has failed, it is unknown which number the disk holds, so this
  // uploader gives out no more numbers.
  if (durFail_) return fail(*durFail_);
  // AES-GCM adds its 16-byte tag; a chunk that would not fit is refused before it takes a
  // number, so a full spool never wastes numbers or disk.
  uint64_t sealedSize = plaintext.size() + 16;
  // Filling the spool exactly to the cap is allowed. With the default cap of 268435456 and
  // 268435000 bytes spooled, 440 bytes of plaintext (456 sealed) fit and 441 do not.
  if (spoolBytes_ + sealedSize > cfg_.MaxSpoolBytes) {
    return fail(Error(fmt::format("{}: {} bytes spooled, cap is {}", errSpoolFull().message(),
                                  spoolBytes_, cfg_.MaxSpoolBytes),
                      errSpoolFull()));
  }
  uint64_t seq = nextSeq_;
  // The largest value is never assigned, because storing seq + 1 would wrap to 0.
  if (seq == UINT64_MAX) return fail("ingest: sequence numbers are exhausted");
  // For seq 7 the disk already says 8 before 7 is used. A crash right after this loses number 7
  // but cannot lead to sealing with it twice.
  if (auto st = persistNextSeq(seq + 1); !st) {
    durFail_ = st.error();
    return fail(st.error());
  }
  // Advancing before the seal means that a failure in any step below leaves a gap in the numbers
  // rather than a number to be tried again.
  nextSeq_ = seq + 1;
  auto sealed = media::SealChunk(cfg_.session.SessionID, cfg_.session.Party, cfg_.session.SuiteID,
                                 seq, plaintext, cfg_.session.StreamKey);
  if (!sealed) return fail(Error::wrap("ingest: seal chunk", sealed.error()));
  if (sealed->size() > kMaxSealedChunk) {
    // The shared error is passed along as the cause, so that FrameTap::record can recognise it
    // with is() despite the longer message.
    return fail(
        Error(fmt::format("{}: chunk {} sealed to {} bytes, cap is {}",
                          errChunkTooLarge().message(), seq, sealed->size(), kMaxSealedChunk),
              errChunkTooLarge()));
  }
  if (auto st = writeChunk(seq, *sealed); !st) return fail(st.error());
  // Queued only once the file is durable, since Run may open it as soon as it sees the number. The
  // wake comes after the push, so a woken Run finds the chunk.
  pending_.push_back(seq);
  spoolBytes_ += sealed->size();
  wake_.put();
  return seq;
}

size_t Uploader::Pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

uint64_t Uploader::nextSeq() const {
  std::lock_guard lk(mu_);
  return nextSeq_;
}

uint64_t Uploader::spoolBytes() const {
  std::lock_guard lk(mu_);
  return spoolBytes_;
}

std::pair<std::string, std::string> Uploader::FinalizeState() const {
  // Root and signature are read under one lock, and send updates both under one lock, so the
  // signature belongs to the last leaf in the root.
  std::lock_guard lk(mu_);
  if (leaves_.empty()) return {"", ""};
  return {hexEncode(notary::MerkleRoot(leaves_)), lastAnchorSig_};
}

double Uploader::jitterU() {
  if (cfg_.jitterSource) return cfg_.jitterSource();
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Closes the uploader to further chunks and returns the error for Run to pass on; files still in
// the spool stay there. The callback runs after mu_ is released, so it may call Pending or
// FinalizeState without a deadlock.
Status Uploader::fatal(const Error& e) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  if (cfg_.OnFatal) cfg_.OnFatal(e);
  return fail(e);
}

// Makes one attempt and leaves the policy to Run: no error means anchored, an error with
// `terminal` ends the run, and any other error is retried.
Uploader::SendOutcome Uploader::send(const ContextPtr& ctx, uint64_t seq, const Bytes& sealed) {
  const Session& s = cfg_.session;
  SendOutcome out;
  if (url_.empty()) {
    auto why = notary::joinURL(s.BaseURL, "/diag/api/notary/ingest");
    out.err =
        Error("ingest: invalid base url: " + (why ? std::string("empty") : why.error().message()));
    out.terminal = true;
    return out;
  }
  // The leaf covers the sealed bytes as read from the spool, so a retry of the same chunk yields
  // the same leaf. The signature also binds both pinned public keys.
  Bytes leaf = notary::LeafHash(s.SessionID, s.Party, seq, sealed);
  auto sig = notary::ed25519Sign(
      s.SignKey,
      notary::IngestReqSigningBytes(s.SessionID, s.Party, seq, leaf, s.OperatorPK, s.ClientPK));
  if (!sig) {
    out.err = Error::wrap("ingest: encode request", sig.error());
    out.terminal = true;
    return out;
  }
  nlohmann::ordered_json body;
  body["ciphertext"] = base64Encode(sealed);
  body["party"] = s.Party;
  body["seq_high"] = seq;
  body["session_id"] = s.SessionID;
  body["sig"] = hexEncode(*sig);
  notary::NotaryRequest req;
  req.url = url_;
  req.org = s.Org;
  req.body = body.dump();
  req.maxBody = 8192;
  auto resp = notary::notaryDo(*http_, ctx, req);
  // A transport failure, time-outs included, is not terminal; Run itself checks whether its own
  // context has ended.
  if (!resp) {
    out.err = Error::wrap(fmt::format("ingest: send chunk {}", seq), resp.error());
    return out;
  }
  if (resp->status == 200) {
    // The JSON library throws on malformed text, and the lambda turns that into an error value so
    // nothing escapes into Run. A 200 answer that cannot be decoded is retried, with the chunk
    // still at the head of the queue.
    Result<notary::Anchor> a = [&]() -> Result<notary::Anchor> {
      try {
        return notary::Anchor::fromJson(nlohmann::json::parse(resp->body));
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    if (!a) {
      out.err = Error::wrap(fmt::format("ingest: decode anchor for chunk {}", seq), a.error());
      return out;
    }
    // An anchor that could not be finalized with later is refused now rather than losing
    // the whole proof at the end.
    std::string bad;
    if (!notary::isHexOf(a->Sig, 64)) {
      bad = "sig is not hex of 64 bytes";
    } else if (a->SessionID != s.SessionID) {
      bad = "for another session " + goQuote(a->SessionID);
    } else if (a->Party != s.Party) {
      bad = "for another party " + goQuote(a->Party);
    }
    if (!bad.empty()) {
      out.err = Error(fmt::format("ingest: bad anchor for chunk {}: {}", seq, bad));
      out.terminal = true;
      return out;
    }
    {
      std::lock_guard lk(mu_);
      leaves_.push_back(leaf);
      lastAnchorSig_ = a->Sig;
    }
    // Called without mu_, so the callback may ask for FinalizeState, which already includes this
    // leaf.
    if (cfg_.OnAnchor) cfg_.OnAnchor(*a);
    return out;
  }
  if (resp->status == 429) {
    // When the header is missing or unusable, retryAfter stays empty and Run falls back to its own
    // backoff.
    if (auto h = resp->header("Retry-After")) {
      if (auto secs = parseRetryAfter(*h)) out.retryAfter = *secs;
    }
    out.err = Error(fmt::format("ingest: rate limited on chunk {}", seq));
    return out;
  }
  if (resp->status >= 500) {
    out.err = Error(fmt::format("ingest: server error {} on chunk {}", resp->status, seq));
    return out;
  }
  // Whatever is not 200, 429 or 5xx ends the run; a 403 or a 413, for example, is not tried again.
  out.err = Error(fmt::format("ingest: chunk {} refused: HTTP {}", seq, resp->status));
  out.terminal = true;
  return out;
}

// Enqueue only appends, so with a single Run the head is still the chunk just sent; a mismatch is
// reported as an error. If the process dies before the file is removed, the next recover queues
// the chunk again.
Status Uploader::acknowledge(uint64_t seq, uint64_t size) {
  {
    std::lock_guard lk(mu_);
    if (pending_.empty() || pending_.front() != seq) {
      return fail(
          fmt::format("ingest: ack seq {} but pending head is wrong (concurrent Run?)", seq));
    }
    pending_.pop_front();
    // Held at zero because recover adds nothing for a file whose size it could not read, so the
    // total may be smaller than this chunk.
    spoolBytes_ = spoolBytes_ >= size ? spoolBytes_ - size : 0;
  }
  std::string path = cfg_.SpoolDir + "/" + chunkName(seq);
  if (cfg_.KeepSealed) {
    ::rename(path.c_str(), (path + ".ok").c_str());
  } else {
    ::unlink(path.c_str());
  }
  return {};
}

// Only looks at the head and leaves its removal to acknowledge, so a failed attempt comes back to
// the same chunk and later ones wait behind it.
Status Uploader::Run(const ContextPtr& ctx) {
  const Clock::duration maxRetry = cfg_.MaxRetryInterval;
  Clock::duration backoff = std::chrono::seconds(1);
  for (;;) {
    if (ctx->done()) return {};
    std::optional<uint64_t> head;
    {
      std::lock_guard lk(mu_);
      if (!pending_.empty()) head = pending_.front();
    }
    if (!head) {
      // Wake on a new chunk or on the end of the run.
      uint64_t id = ctx->onDone([this] { wake_.put(); });
      wake_.wait();
      // Each idle round registers its own callback; left in place they would pile up and keep
      // pointing at this uploader.
      ctx->removeOnDone(id);
      // A wake is only a hint: it may come from a chunk already sent, so the loop looks at the
      // context and the queue afresh.
      continue;
    }
    auto sealed = readWhole(cfg_.SpoolDir + "/" + chunkName(*head));
    if (!sealed) {
      return fatal(
          Error::wrap(fmt::format("ingest: read spooled chunk {}", *head), sealed.error()));
    }
    // Pays for the chunk's size in time before each attempt, retries included: 500000 bytes at
    // 250000 bytes per second wait 2 s.
    if (cfg_.BytesPerSec > 0) {
      auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(sealed->size()) / static_cast<double>(cfg_.BytesPerSec)));
      if (ctx->waitFor(wait)) return {};
    }
    // Runs without mu_, so Enqueue can go on while the request is under way.
    SendOutcome r = send(ctx, *head, *sealed);
    if (!r.err) {
      if (auto st = acknowledge(*head, sealed->size()); !st) return fatal(st.error());
      backoff = std::chrono::seconds(1);
      continue;
    }
    // Only the end of this run's own context ends it quietly: a request's own time-out is
    // a failed attempt and is retried.
    if (ctx->done()) return {};
    if (r.terminal) return fatal(*r.err);
    Clock::duration delay;
    // A delay named by the server is used without advancing the backoff. Otherwise the delays
    // before jitter run 1, 2, 4, 8, 16, 32 and then 60 s with the default maximum, and start at 1
    // s again after a success.
    if (r.retryAfter && *r.retryAfter > Clock::duration::zero()) {
      delay = *r.retryAfter;
    } else {
      delay = backoff;
      backoff = std::min(backoff * 2, maxRetry);
    }
    if (ctx->waitFor(jittered(delay, maxRetry, jitterU()))) return {};
  }
}

// --- FrameTap ---

FrameTap::FrameTap(EnqueueFunc dest, int queueSize, DropFunc onDrop)
    : dest_(std::move(dest)),
      onDrop_(std::move(onDrop)),
      cap_(queueSize <= 0 ? kDefaultTapQueue : static_cast<size_t>(queueSize)) {
  // Started in the constructor's body, when the members that work() uses are all initialised.
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rec-tap");
    work();
  });
}

FrameTap::~FrameTap() {
  // The worker must be joined before its members go away; destroying a joinable std::thread ends
  // the program.
  Close();
}

// Runs on the caller of OnFrame for "tap_closed" and "queue_full" and on the worker for the other
// reasons, so the callback can be entered by two threads at once.
void FrameTap::drop(std::string_view reason, const transport::Frame& f, const Error* err) {
  dropped_.fetch_add(1);
  if (onDrop_) onDrop_(reason, f, err);
}

void FrameTap::OnFrame(const transport::Frame& f) {
  // An empty reason means the frame was queued. Notifying and reporting happen after the lock is
  // released, so a slow drop callback does not hold up the worker.
  std::string_view reason;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      reason = "tap_closed";
    } else if (q_.size() >= cap_) {
      reason = "queue_full";
    } else {
      q_.push_back(f);  // the payload is shared, not copied
    }
  }
  if (reason.empty()) {
    cv_.notify_one();
    return;
  }
  drop(reason, f, nullptr);
}

void FrameTap::Close() {
  // Keeps two callers from joining the same thread; the second waits and then finds nothing to
  // join. Close must not be called from a callback on the worker, which would wait for itself. mu_
  // is released before the join because the worker needs it to drain the queue.
  std::lock_guard c(closeMu_);
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FrameTap::work() {
  for (;;) {
    transport::Frame f;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return closed_ || !q_.empty(); });
      // The wait ends on closing or on a frame, so an empty queue here means closed. Frames queued
      // before Close are still handled first.
      if (q_.empty()) return;
      f = std::move(q_.front());
      q_.pop_front();
    }
    // Outside the lock, so sealing and disk syncs do not delay OnFrame.
    record(f);
  }
}

void FrameTap::record(const transport::Frame& f) {
  static const Error errRange("ingest: frame metadata out of range");
  std::string type;
  switch (f.Header[6]) {
    case transport::kCodecJPEG:
      type = "jpeg";
      break;
    case transport::kCodecH264:
      type = "h264";
      break;
    case transport::kCodecTileBatch:
      type = "tilebatch_v1";
      break;
    default:
      drop("unknown_codec", f, nullptr);
      return;
  }
  const transport::FrameMeta& m = f.Meta;
  // Checked while still signed: the casts below would turn -1 into 18446744073709551615. The sent
  // size must be positive, while a screen size of 0 is let through.
  if (m.SendW <= 0 || m.SendH <= 0 || m.ScreenW < 0 || m.ScreenH < 0 || m.MonitorIndex < 0 ||
      m.QualityLevel < 0) {
    drop("invalid_frame", f, &errRange);
    return;
  }
  media::Envelope env;
  env.V = 1;
  env.Type = type;
  env.Width = static_cast<uint64_t>(m.SendW);
  env.Height = static_cast<uint64_t>(m.SendH);
  env.PTSMS = f.PTSMS;
  env.Hdr.assign(f.Header.begin(), f.Header.end());
  env.Monitor = static_cast<uint64_t>(m.MonitorIndex);
  env.ScreenW = static_cast<uint64_t>(m.ScreenW);
  env.ScreenH = static_cast<uint64_t>(m.ScreenH);
  env.OffsetX = m.OffsetX;
  env.OffsetY = m.OffsetY;
  env.Quality = static_cast<uint64_t>(m.QualityLevel);
  // A frame without a payload is encoded as an empty one. The reference avoids a copy and stays
  // valid because `f` holds the shared bytes.
  static const std::vector<uint8_t> empty;
  const std::vector<uint8_t>& payload = f.Payload ? *f.Payload : empty;
  auto pt = media::EncodeChunk(env, payload);
  if (!pt) {
    drop("invalid_frame", f, &pt.error());
    return;
  }
  auto seq = dest_(*pt);
  if (!seq) {
    const Error& e = seq.error();
    if (e.is(errChunkTooLarge())) {
      drop("too_large", f, &e);
    } else if (e.is(errSessionClosed())) {
      drop("session_closed", f, &e);
    } else {
      // Covers every other failure, a full spool included. The frame is not tried again.
      drop("spool_error", f, &e);
    }
  }
}

}  // namespace sd::ingest

#include "screen/mailbox.h"

namespace sd::capture {

namespace {

// `img` when it is w × h. An image of another size is replaced, not resized: the old one may
// still be referenced.
Image& sized(std::shared_ptr<Image>& img, int w, int h) {
  if (!img || img->W != w || img->H != h) img = std::make_shared<Image>(w, h);
  return *img;
}

}  // namespace

Image& Mailbox::BeginWrite(int w, int h) {
  std::lock_guard lk(mu_);
  write_.hasImg = true;
  write_.hasReduced = false;
  return sized(write_.img, w, h);
}

Image& Mailbox::BeginWriteReducedOnly(int w, int h) {
  {
    std::lock_guard lk(mu_);
    write_.hasImg = false;
  }
  return BeginWriteReduced(w, h);
}

Image& Mailbox::BeginWriteReduced(int w, int h) {
  std::lock_guard lk(mu_);
  write_.hasReduced = true;
  return sized(write_.reduced, w, h);
}

void Mailbox::Commit(Clock::time_point capturedAt, uint64_t generation, const ImageHash& hash,
                     std::chrono::nanoseconds reducedTook) {
  std::lock_guard lk(mu_);
  if (generation != gen_ || !write_.filled()) return;
  write_.capturedAt = capturedAt;
  write_.hash = hash;
  write_.reducedTook = reducedTook;
  if (ready_.filled() && readSeq_ < readySeq_) ++dropCnt_;
  std::swap(ready_, write_);
  ++seq_;
  readySeq_ = seq_;
}

bool Mailbox::Latest(Picture& out) {
  std::lock_guard lk(mu_);
  if (readSeq_ < readySeq_) {
    std::swap(ready_, read_);
    readSeq_ = readySeq_;
    readValid_ = true;
    if (read_.filled()) {
      lastFreshAge_ = Clock::now() - read_.capturedAt;
      lastFresh_ = true;
    }
  }
  if (readValid_ && read_.filled()) {
    out.img = read_.hasImg ? read_.img : nullptr;
    out.capturedAt = read_.capturedAt;
    out.hash = read_.hash;
    out.reduced = {};
    if (read_.hasReduced) out.reduced = {read_.reduced, read_.reducedTook};
    return true;
  }
  out = Picture{};
  return false;
}

std::optional<Mailbox::Clock::duration> Mailbox::CheckoutAge() {
  std::lock_guard lk(mu_);
  if (!lastFresh_) return std::nullopt;
  lastFresh_ = false;
  return lastFreshAge_;
}

uint64_t Mailbox::DroppedFrames() {
  std::lock_guard lk(mu_);
  return dropCnt_;
}

void Mailbox::SetGen(uint64_t g) {
  std::lock_guard lk(mu_);
  gen_ = g;
  readySeq_ = readSeq_;
  readValid_ = false;
}

void Mailbox::Invalidate() {
  std::lock_guard lk(mu_);
  readySeq_ = readSeq_;
  readValid_ = false;
  lastFresh_ = false;
}

}  // namespace sd::capture

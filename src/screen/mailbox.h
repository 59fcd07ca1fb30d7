#pragma once
// The three-slot exchange between the capture thread and the send loop. The writer fills
// `write`, the reader holds `read`, `ready` carries the newest complete picture; both swaps
// happen under the lock, so no picture is written while it is read and nothing is copied.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "screen/image.h"

namespace sd::capture {

class Mailbox {
 public:
  using Clock = std::chrono::steady_clock;

  // The image to fill for the next picture: the write slot's, reused when it is w × h.
  // Only the writer calls it, and fills the image outside the lock.
  Image& BeginWrite(int w, int h);
  // For a writer that also makes a reduced copy of the picture begun with BeginWrite: the
  // write slot's image for it, reused when it is w × h. Pictures without one carry none.
  Image& BeginWriteReduced(int w, int h);
  // Begins a picture of which only the reduced copy is kept: the write slot's image for the
  // copy, as BeginWriteReduced gives it. The reader gets the picture without its full-size
  // image.
  Image& BeginWriteReducedOnly(int w, int h);
  // Publishes the filled write image with its content hash (if the writer made one) and
  // its reduced copy (if begun, with the time it took), unless `generation` is no longer
  // current.
  void Commit(Clock::time_point capturedAt, uint64_t generation, const ImageHash& hash = {},
              std::chrono::nanoseconds reducedTook = {});

  // The seed the reader hashes pictures with; 0 until it sets one. A writer that hashes each
  // picture as it fills it with this seed spares the reader a second pass over the pixels.
  void SetHashSeed(uint64_t seed) { hashSeed_.store(seed, std::memory_order_relaxed); }
  uint64_t HashSeed() const { return hashSeed_.load(std::memory_order_relaxed); }

  // The newest picture: a fresh one if committed since the last call, else the same one
  // again. Its pixels stay untouched until the reader's next call of Latest.
  struct Picture {
    std::shared_ptr<const Image> img;  // empty for a picture begun with BeginWriteReducedOnly
    Clock::time_point capturedAt{};
    ImageHash hash;
    ScaledCopy reduced;
  };
  bool Latest(Picture& out);

  // The age a fresh picture had when it was taken; once per fresh picture, else nothing.
  std::optional<Clock::duration> CheckoutAge();
  uint64_t DroppedFrames();
  // Pictures committed with another generation are refused from now on; a waiting picture
  // is forgotten.
  void SetGen(uint64_t g);
  void Invalidate();

 private:
  // Both images are kept for reuse; each is part of the picture only when its flag says so.
  struct Slot {
    std::shared_ptr<Image> img;
    bool hasImg = false;
    Clock::time_point capturedAt{};
    ImageHash hash;
    std::shared_ptr<Image> reduced;
    bool hasReduced = false;
    std::chrono::nanoseconds reducedTook{};
    bool filled() const { return (hasImg && img) || (hasReduced && reduced); }
  };
  std::atomic<uint64_t> hashSeed_{0};
  std::mutex mu_;
  uint64_t gen_ = 0;
  uint64_t seq_ = 0;
  Slot write_, ready_, read_;
  uint64_t readySeq_ = 0, readSeq_ = 0;
  bool readValid_ = false;
  uint64_t dropCnt_ = 0;
  Clock::duration lastFreshAge_{};
  bool lastFresh_ = false;
};

}  // namespace sd::capture

#pragma once
// A QUIC stream held in memory for the relay protocol targets: its incoming bytes are the
// fuzz input (handed out in reads of at most `chunk` bytes, then a clean end), and what is
// written to it is kept.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "relay/quic_conn.h"

namespace sd::fuzz {

class memStream final : public QuicStream {
 public:
  memStream(const uint8_t* data, size_t size, size_t chunk)
      : in_(data, data + size), chunk_(std::max<size_t>(chunk, 1)) {}
  int64_t id() const override { return 0; }
  Result<size_t> read(const ContextPtr&, std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    if (n) std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status write(const ContextPtr&, std::span<const uint8_t> d) override {
    out.insert(out.end(), d.begin(), d.end());
    ++writes;
    return {};
  }
  Status closeWrite() override { return {}; }
  void cancel(uint64_t) override {}

  std::vector<uint8_t> out;
  int writes = 0;

 private:
  std::vector<uint8_t> in_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace sd::fuzz

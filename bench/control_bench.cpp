// Input injection costs on a private Xvfb: typing long texts (one key press and release
// per character through XTest; characters beyond the spare keycodes force rebinding), and
// the clipboard tool round trip.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "control/clipboard.h"
#include "control/input.h"
#include "control/x11_input.h"
#include "xvfb.h"

namespace {

sd::testing::Xvfb& server() {
  static sd::testing::Xvfb x(1024, 768);
  return x;
}

std::string kanaText(size_t bytes, int distinct) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    char32_t cp = 0x3041 + static_cast<char32_t>(i % distinct);
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

long maxRssKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Arg 0: ASCII (one binding); 1: 80 different kana (a rebinding per character).
void BM_TypeText(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(1));
  std::string text = state.range(0) == 0 ? std::string(bytes, 'a') : kanaText(bytes, 80);
  sd::Input in(std::make_shared<sd::X11InputBackend>(server().display()));
  for (auto _ : state) in.TypeText(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["maxrss_kb"] = static_cast<double>(maxRssKB());
}
BENCHMARK(BM_TypeText)
    ->Args({0, 64 << 10})
    ->Args({1, 64 << 10})
    ->Args({0, 1 << 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ClipboardRoundTrip(benchmark::State& state) {
  std::string display = server().display();
  sd::SystemClipboard clip([display](std::string_view n) -> std::optional<std::string> {
    if (n == "DISPLAY") return display;
    return std::nullopt;
  });
  std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    clip.set(text);
    benchmark::DoNotOptimize(clip.get());
  }
}
BENCHMARK(BM_ClipboardRoundTrip)->Arg(16)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

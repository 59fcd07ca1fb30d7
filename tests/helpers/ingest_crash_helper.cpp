// A process that uploads a few chunks through one spool and may kill itself with SIGKILL at
// a chosen step, for the crash tests of the ingest uploader. One argument, a JSON object:
// spool, url, org, session_id, stream_key, sign_key, operator_pk, client_pk (hex), run,
// chunks, kill_step ("persist_next_seq", "write_durable_file_sync", "write_durable_dir_sync",
// "anchor" or empty) and kill_at (the occurrence of that step to die at, from 1).
// Exit status: 0 when every chunk was uploaded, 2 on a setup or upload error.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "recorder/ingest.h"

using namespace sd;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto j = nlohmann::json::parse(argv[1], nullptr, false);
  if (j.is_discarded()) return 2;
  auto hex = [&](const char* k) { return *hexDecode(j[k].get<std::string>()); };
  const std::string killStep = j.value("kill_step", "");
  const int killAt = j.value("kill_at", 0);
  std::atomic<int> seen{0};
  auto maybeDie = [&](std::string_view step) {
    if (!killStep.empty() && step == killStep && ++seen == killAt) ::raise(SIGKILL);
  };
  ingest::Config cfg;
  cfg.session = {j["url"],        j["org"],           j["session_id"], "C", 1, hex("stream_key"),
                 hex("sign_key"), hex("operator_pk"), hex("client_pk")};
  cfg.SpoolDir = j["spool"];
  cfg.MaxRetryInterval = std::chrono::milliseconds(200);
  cfg.OnTiming = [&](std::string_view step, Clock::duration) { maybeDie(step); };
  cfg.OnAnchor = [&](const notary::Anchor&) { maybeDie("anchor"); };
  auto up = ingest::New(cfg);
  if (!up) {
    std::fprintf(stderr, "%s\n", up.error().message().c_str());
    return 2;
  }
  auto ctx = Context::withCancel(Context::background());
  Status ran;
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    ran = (*up)->Run(ctx);
    ended = true;
  });
  const int run = j.value("run", 0);
  for (int i = 0; i < j.value("chunks", 0); ++i) {
    auto r = (*up)->Enqueue(toBytes("run " + std::to_string(run) + " chunk " + std::to_string(i)));
    if (!r) std::fprintf(stderr, "enqueue: %s\n", r.error().message().c_str());
  }
  auto end = Clock::now() + std::chrono::seconds(30);
  while ((*up)->Pending() > 0 && Clock::now() < end && !ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx->cancel();
  runner.join();
  if (!ran) std::fprintf(stderr, "run: %s\n", ran.error().message().c_str());
  return (ran && (*up)->Pending() == 0) ? 0 : 2;
}

// Crash safety of the ingest uploader: a helper process uploads through one spool and is
// killed with SIGKILL at chosen steps (after the counter is persisted, after each flush of
// a chunk, after a 200 before the acknowledgement) and at random times; each restart
// continues on the same spool. The reference notary then must have seen every number with
// one ciphertext only, numbers after a restart above all numbers before, and every chunk
// that reached its final name uploaded, in order, once.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "notary/crypto.h"
#include "notary/formats.h"
#include "notary/session.h"
#include "recorder/ingest.h"
#include "ref_notary.h"

extern char** environ;

namespace sd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

pid_t spawnHelper(const std::string& arg) {
  std::string bin = INGEST_CRASH_HELPER;
  std::vector<char*> argv = {bin.data(), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IngestCrash, KilledUploadersNeverReuseANumberAndLoseNoSpooledChunk) {
  testing::RefNotary svc;
  ASSERT_TRUE(svc.running());
  setenv("SSL_CERT_FILE", svc.caFile().c_str(), 1);
  svc.post("/kx-peer", {{"auto", false}});
  auto http = std::make_shared<HttpClient>();
  auto sign = notary::ed25519Generate();
  auto op = notary::ed25519Generate();
  auto opened =
      notarysession::Open(Context::background(), svc.url(), "org-crash", http, op->pub, sign->pub);
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string sid = opened->SessionID;
  char tmpl[] = "/tmp/sd-ingest-crash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string spool = std::string(tmpl) + "/" + sid;
  Bytes streamKey(32);
  ASSERT_TRUE(notary::systemRandom(streamKey));

  json base = {{"spool", spool},
               {"url", svc.url()},
               {"org", "org-crash"},
               {"session_id", sid},
               {"stream_key", hexEncode(streamKey)},
               {"sign_key", hexEncode(sign->priv)},
               {"operator_pk", hexEncode(op->pub)},
               {"client_pk", hexEncode(sign->pub)},
               {"chunks", 3}};
  const char* steps[] = {"persist_next_seq", "write_durable_file_sync", "write_durable_dir_sync",
                         "anchor", ""};
  std::mt19937 rng(20261219);

  std::map<uint64_t, std::string> leafOf;  // every number seen: its leaf hash (one ciphertext)
  std::set<uint64_t> spooled;              // every number seen under its final chunk name
  uint64_t maxSeen = 0;
  size_t eventsSeen = 0;
  int killedAtStep = 0, killedAtRandom = 0;

  auto observe = [&](int run) {
    std::set<uint64_t> fresh;
    auto note = [&](uint64_t seq, const std::string& leaf, const char* where) {
      auto [it, added] = leafOf.emplace(seq, leaf);
      if (added) {
        fresh.insert(seq);
      } else {
        EXPECT_EQ(it->second, leaf)
            << "number " << seq << " has two ciphertexts (" << where << ", run " << run << ")";
      }
    };
    if (fs::exists(spool)) {
      for (const auto& e : fs::directory_iterator(spool)) {
        std::string name = e.path().filename();
        if (!name.starts_with("chunk-") || !name.ends_with(".ct")) continue;
        auto seq = ingest::parseDecimalU64(name.substr(6, name.size() - 9));
        ASSERT_TRUE(seq) << name;
        std::string sealed = readAll(e.path());
        note(*seq, hexEncode(notary::LeafHash(sid, "C", *seq, asBytes(sealed))), "spool");
        spooled.insert(*seq);
      }
    }
    auto events = svc.events("ingest");
    for (size_t i = eventsSeen; i < events.size(); ++i) {
      note(events[i]["seq"].get<uint64_t>(), events[i]["leaf"].get<std::string>(), "notary");
    }
    eventsSeen = events.size();
    for (uint64_t s : fresh) {
      EXPECT_GT(s, maxSeen) << "run " << run << " used a number at or below an earlier one";
    }
    for (uint64_t s : fresh) maxSeen = std::max(maxSeen, s);
  };

  const int kRuns = 110;
  for (int run = 0; run < kRuns; ++run) {
    json arg = base;
    arg["run"] = run;
    const char* step = steps[run % 5];
    arg["kill_step"] = step;
    arg["kill_at"] = std::uniform_int_distribution<int>(1, 3)(rng);
    pid_t pid = spawnHelper(arg.dump());
    ASSERT_GT(pid, 0);
    if (*step == 0) {
      // A kill from outside at a random moment.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng)));
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++(*step ? killedAtStep : killedAtRandom);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run;
    }
    observe(run);
  }
  // A last run without a kill drains what is left.
  json last = base;
  last["run"] = kRuns;
  last["chunks"] = 1;
  pid_t pid = spawnHelper(last.dump());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  observe(kRuns);

  EXPECT_GE(killedAtStep, 80);
  EXPECT_GT(killedAtRandom, 0);
  EXPECT_TRUE(svc.events("nonce_reuse").empty());
  EXPECT_TRUE(svc.events("out_of_order").empty());
  // Every chunk that reached its final name was anchored once, in number order.
  std::vector<uint64_t> anchored;
  for (auto& e : svc.events("ingest")) {
    if (e["result"] == "anchored") anchored.push_back(e["seq"]);
  }
  EXPECT_TRUE(std::is_sorted(anchored.begin(), anchored.end()));
  std::set<uint64_t> once(anchored.begin(), anchored.end());
  EXPECT_EQ(once.size(), anchored.size());
  for (uint64_t s : spooled) EXPECT_TRUE(once.count(s)) << "spooled chunk " << s << " not anchored";
  EXPECT_GE(once.size(), 100u);
  size_t leftover = 0;
  for (const auto& e : fs::directory_iterator(spool)) {
    if (std::string(e.path().filename()).ends_with(".ct")) ++leftover;
  }
  EXPECT_EQ(leftover, 0u);
  unsetenv("SSL_CERT_FILE");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace sd

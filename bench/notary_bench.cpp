// The notarised recording's per-chunk work (sealing, leaf hash, ingest signature, Merkle
// root) and the cost of a notary request over TLS with one reused client against a new
// client per request (the reference notary on 127.0.0.1).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "base/encoding.h"
#include "notary/crypto.h"
#include "notary/formats.h"
#include "notary/media.h"
#include "notary/notary_http.h"
#include "platform/http_client.h"
#include "ref_notary.h"

namespace {

using sd::Bytes;

void BM_NotarySealAndSign(benchmark::State& state) {
  const Bytes key(32, 7);
  const Bytes plain(static_cast<size_t>(state.range(0)), 0x42);
  auto id = *sd::notary::ed25519Generate();
  const Bytes opk(32, 1);
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    auto sealed = sd::media::SealChunk("ns-bench", "C", 1, seq, plain, key);
    Bytes leaf = sd::notary::LeafHash("ns-bench", "C", seq, *sealed);
    auto sig = sd::notary::ed25519Sign(
        id.priv, sd::notary::IngestReqSigningBytes("ns-bench", "C", seq, leaf, opk, id.pub));
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NotarySealAndSign)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);

void BM_NotaryMerkleRoot(benchmark::State& state) {
  std::vector<Bytes> leaves;
  for (int i = 0; i < state.range(0); ++i) leaves.push_back(sd::notary::sha256(Bytes{uint8_t(i)}));
  for (auto _ : state) benchmark::DoNotOptimize(sd::notary::MerkleRoot(leaves));
}
BENCHMARK(BM_NotaryMerkleRoot)->Arg(100)->Arg(10000);

// One mailbox fetch of an unknown session (a 404 after the full TLS exchange).
void BM_NotaryRequestTLS(benchmark::State& state) {
  static sd::testing::RefNotary* svc = new sd::testing::RefNotary();
  if (!svc->running()) {
    state.SkipWithError("reference notary did not start");
    return;
  }
  setenv("SSL_CERT_FILE", svc->caFile().c_str(), 1);
  const bool reuse = state.range(0) == 1;
  auto shared = std::make_shared<sd::HttpClient>();
  const std::string url = svc->url() + "/diag/api/notary/kx?after=0&party=C&session_id=ns-none";
  for (auto _ : state) {
    auto client = reuse ? shared : std::make_shared<sd::HttpClient>();
    auto r = sd::notary::notaryDo(*client, sd::Context::background(),
                                  {"GET", url, "org-bench", "", 8192});
    if (!r || r->status != 404) {
      state.SkipWithError("unexpected reply");
      return;
    }
  }
  state.SetLabel(reuse ? "one reused client" : "a new client per request");
}
BENCHMARK(BM_NotaryRequestTLS)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

/*
 * Launches the notary script with a temporary state folder and reads its addresses and keys from
 * the JSON on its first output line. The control methods all go through one HTTP helper that
 * reduces every kind of failure to null, so callers test the result's type. Waiting for a peer is
 * done by repeated GET requests.
 */
#include "ref_notary.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/context.h"
#include "peer_process.h"
#include "platform/http_client.h"

namespace sd::testing {

RefNotary::RefNotary() {
  char tmpl[] = "/tmp/sd-refnotary-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::string script = std::string(SORVEL_SOURCE_DIR) + "/tools/refservice/notary.py";
  auto proc = startPeerProcess(
      {"/usr/bin/python3", script, "--state-dir", dir_, "--host", "127.0.0.1", "--port", "0"});
  if (proc.pid < 0) return;
  pid_ = proc.pid;
  const std::string& line = proc.firstLine;
  auto j = nlohmann::json::parse(line, nullptr, false);
  // An empty or malformed line leaves `url_` empty, so running() stays false; the destructor still
  // stops the process.
  if (j.is_discarded() || !j.is_object()) return;
  ca_ = j.value("ca", "");
  notaryPK_ = j.value("notary_pk", "");
  keyID_ = j.value("n_key_id", "");
  operatorPK_ = j.value("operator_pk", "");
  url_ = j.value("url", "");
}

RefNotary::~RefNotary() {
  stopPeerProcess(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

namespace {

nlohmann::json call(const std::string& url, const std::string& method, const std::string& ca,
                    const std::string& body) {
  // The environment belongs to the whole process, so this setting remains after the call.
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.push_back("Content-Type: application/json");
  req.timeout = std::chrono::seconds(30);
  auto r = httpDo(Context::background(), req, nullptr);
  if (!r || r->status != 200) return nullptr;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

}  // namespace

nlohmann::json RefNotary::post(const std::string& path, const nlohmann::json& body) {
  return call(url_ + "/ref/notary" + path, "POST", ca_, body.dump());
}

nlohmann::json RefNotary::get(const std::string& pathAndQuery) {
  return call(url_ + "/ref/notary" + pathAndQuery, "GET", ca_, "");
}

std::vector<nlohmann::json> RefNotary::events(const std::string& kind) {
  std::vector<nlohmann::json> out;
  auto j = get("/events?since=0");
  // On a non-const object, operator[] inserts null for a missing key, so a reply without "events"
  // gives an empty list.
  if (!j.is_object() || !j["events"].is_array()) return out;
  for (const auto& e : j["events"]) {
    if (kind.empty() || e.value("kind", "") == kind) out.push_back(e);
  }
  return out;
}

nlohmann::json RefNotary::waitPeer(const std::string& sessionID, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The deadline is tested only between polls, so a slow request can overrun it by up to its own
  // 30 s timeout.
  while (std::chrono::steady_clock::now() < end) {
    auto j = get("/kx-peer?session_id=" + sessionID);
    if (j.is_object() && j["peer"].is_object()) {
      std::string st = j["peer"].value("status", "");
      // Any other status counts as still in progress and is polled again.
      if (st == "done" || st == "failed" || st == "silent" || st == "withheld") return j["peer"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace sd::testing

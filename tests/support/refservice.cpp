/*
 * Starts the reference service script and talks to its admin port over plain HTTP on the loopback
 * address. The constructor takes the ports and the CA path from the ready line, and every later
 * request depends on that admin port. Events are fetched as a full list each time, and waiting for
 * one means fetching and searching that list repeatedly.
 */
#include "refservice.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "peer_process.h"
#include "platform/http_client.h"

namespace sd::testing {
namespace {

std::string sourceDir() {
#ifdef SORVEL_SOURCE_DIR
  return SORVEL_SOURCE_DIR;
#else
  return ".";
#endif
}

}  // namespace

RefService::RefService(bool withProxy) {
  char tmpl[] = "/tmp/sd-refservice-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  std::string script = sourceDir() + "/tools/refservice/refservice.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, "--state-dir", dir_};
  if (withProxy) args.push_back("--proxy");
  auto proc = startPeerProcess(std::move(args));
  if (proc.pid < 0) return;
  pid_ = proc.pid;
  // The first line is "refservice: READY {...}".
  const std::string& line = proc.firstLine;
  const std::string tag = "refservice: READY ";
  // Any other first line, including an empty one after a timeout, leaves `port_` at 0, so
  // running() is false.
  if (!line.starts_with(tag)) return;
  auto j = nlohmann::json::parse(line.substr(tag.size()), nullptr, false);
  if (j.is_discarded()) return;
  port_ = j.value("port", 0);
  adminPort_ = j.value("admin_port", 0);
  // A missing or null proxy port leaves the member at 0.
  if (j.contains("proxy_port") && j["proxy_port"].is_number()) proxyPort_ = j["proxy_port"];
  ca_ = j.value("ca", "");
}

RefService::~RefService() {
  // The process is stopped before its state folder is removed, so it cannot write there during the
  // removal.
  stopPeerProcess(pid_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

nlohmann::json RefService::post(const std::string& path, const nlohmann::json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
  req.body = body.dump();
  req.headers = {"Content-Type: application/json"};
  req.timeout = std::chrono::seconds(30);
  auto r = httpDo(Context::background(), req, nullptr);
  if (!r) return nullptr;
  // The status is not checked here: an error reply with a JSON body is returned like any other. A
  // body that is not JSON gives a discarded value, which is not null.
  return nlohmann::json::parse(r->body, nullptr, false);
}

std::string RefService::get(const std::string& path) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
  req.timeout = std::chrono::seconds(30);
  req.maxBody = 64 * 1024 * 1024;
  auto r = httpDo(Context::background(), req, nullptr);
  if (!r || r->status != 200) return {};
  return r->body;
}

void RefService::plan(const nlohmann::json& steps) {
  nlohmann::json plans = nlohmann::json::array();
  // Wraps the steps in an outer list: steps [a, b] are sent as {"plans": [[a, b]]}, one plan of
  // two steps.
  plans.push_back(steps);
  post("/plans", nlohmann::json{{"plans", plans}});
}

std::vector<nlohmann::json> RefService::events() {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(adminPort_) + "/events";
  req.timeout = std::chrono::seconds(30);
  auto r = httpDo(Context::background(), req, nullptr);
  std::vector<nlohmann::json> out;
  if (!r) return out;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return out;
  for (auto& e : j["events"]) out.push_back(e);
  return out;
}

nlohmann::json RefService::waitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                   std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The search starts from the first event every time, so one that happened before this call
    // also matches.
    for (auto& e : events()) {
      if (pred(e)) return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace sd::testing

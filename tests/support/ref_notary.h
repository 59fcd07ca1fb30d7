#pragma once
// Starts the reference notary service tools/refservice/notary.py (Debian's /usr/bin/python3)
// for a test, with its operator-side key-exchange peer, and drives its control routes
// (/ref/notary/...). Stopped (SIGTERM, then SIGKILL) by the destructor.

#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sd::testing {

class RefNotary {
 public:
  RefNotary();
  ~RefNotary();
  RefNotary(const RefNotary&) = delete;
  RefNotary& operator=(const RefNotary&) = delete;

  bool running() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& notaryPK() const { return notaryPK_; }  // hex
  const std::string& keyID() const { return keyID_; }
  const std::string& operatorPK() const { return operatorPK_; }  // hex
  const std::string& caFile() const { return ca_; }

  // A control route: POST with a JSON body, or GET with a query ("?a=b" or empty).
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  nlohmann::json get(const std::string& pathAndQuery);
  void reset() { post("/reset", nlohmann::json::object()); }
  void modes(const nlohmann::json& routes) { post("/mode", routes); }
  // Events of one kind (all when empty).
  std::vector<nlohmann::json> events(const std::string& kind = "");
  // The peer of a session once it reached a final status, or null after `seconds`.
  nlohmann::json waitPeer(const std::string& sessionID, double seconds = 30);

 private:
  pid_t pid_ = -1;
  std::string dir_, url_, notaryPK_, keyID_, operatorPK_, ca_;
};

}  // namespace sd::testing

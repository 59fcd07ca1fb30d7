#pragma once
// The test relay for the relay route's tests: tools/refservice/quic_relay (built with the
// tests) started as a child with its standard input and output on pipes, its JSON report
// lines collected by a reader thread. Certificates and their pins come from
// tools/refservice/relay_peer.py (python3-cryptography), so the pins the tests use are computed
// independently of the client's own code. Stopped by the destructor (end of input, then
// SIGKILL).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace sd::testing {

// The certificate sets of relay_peer.py's make_certs: "leaf", "other" and "chain", each with
// "cert", "key" and "pin" (the chain also with "intermediate_pin"; leaf and other with "der").
struct RelayCerts {
  std::string dir;
  nlohmann::json sets;
  bool ok() const { return sets.is_object() && sets.contains("leaf"); }
};

// Makes a fresh set in a new folder under /tmp; !ok() when python3 failed.
RelayCerts makeRelayCerts();

std::string quicRelayBinary();

class QuicRelayPeer {
 public:
  // `certSet` is one of the RelayCerts sets (or null for --black-hole / --closed-port).
  QuicRelayPeer(const nlohmann::json& certSet, const std::vector<std::string>& options);
  ~QuicRelayPeer();
  QuicRelayPeer(const QuicRelayPeer&) = delete;
  QuicRelayPeer& operator=(const QuicRelayPeer&) = delete;

  bool running() const { return port_ > 0; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

  // Writes one command line (see the README of quic_relay).
  void command(const std::string& line);
  std::vector<nlohmann::json> events() const;
  // The first event named `name` matching `pred`, or null when `timeout` passes first.
  nlohmann::json waitFor(const std::string& name,
                         const std::function<bool(const nlohmann::json&)>& pred = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

}  // namespace sd::testing

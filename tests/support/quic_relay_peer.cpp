/*
 * Runs the relay as a child process and turns its standard output into a list of JSON events. The
 * constructor forks, starts the reader thread and blocks until the relay reports its port. From
 * then on the reader appends events under the mutex and signals the condition variable, while test
 * threads send command lines and search the list.
 */
#include "quic_relay_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/subprocess.h"

namespace sd::testing {

std::string quicRelayBinary() {
  if (const char* p = std::getenv("SORVEL_QUIC_RELAY"); p && *p) return p;
  return std::string(SORVEL_BINARY_DIR) + "/tools/quic_relay";
}

RelayCerts makeRelayCerts() {
  RelayCerts out;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/sd-relay-certs-XXXXXX";
  if (!mkdtemp(tmpl)) return out;
  out.dir = tmpl;
  ProcessOptions po;
  po.captureOutput = true;
  po.inheritStderr = true;
  po.timeout = std::chrono::seconds(60);
  auto r = runProcess(
      {"/usr/bin/python3", std::string(SORVEL_SOURCE_DIR) + "/tools/refservice/relay_peer.py",
       "certs", out.dir},
      po);
  if (!r || r->exitStatus != 0) return out;
  // Output that is not JSON gives a discarded value instead of an exception, and ok() is then
  // false.
  out.sets = nlohmann::json::parse(r->output, nullptr, false);
  return out;
}

QuicRelayPeer::QuicRelayPeer(const nlohmann::json& certSet,
                             const std::vector<std::string>& options) {
  std::vector<std::string> args = {quicRelayBinary()};
  if (certSet.is_object()) {
    args.insert(args.end(), {"--cert", certSet["cert"].get<std::string>(), "--key",
                             certSet["key"].get<std::string>()});
  }
  args.insert(args.end(), options.begin(), options.end());
  int inPipe[2], outPipe[2];
  // Close-on-exec drops the pipe descriptors in the child, while the dup2 copies on 0 and 1
  // survive. Without it the child would hold the write end of its own input and never see that
  // input end.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (pid < 0) return;
  pid_ = pid;
  reader_ = std::thread([this] { readLoop(); });
  // A failed exec closes the output, which ends this wait early and leaves the port at 0.
  auto first = waitFor("listening", nullptr, std::chrono::seconds(20));
  if (!first.is_null()) port_ = first["port"].get<int>();
}

QuicRelayPeer::~QuicRelayPeer() {
  if (in_ >= 0) close(in_);  // the relay ends at the end of its input
  if (pid_ > 0) {
    int status = 0;
    // Up to 100 polls of 20 ms, about 2 s, before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // The reader leaves its loop once the write end of the output pipe is closed, so join it before
  // closing the descriptor it reads.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void QuicRelayPeer::command(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = write(in_, l.data(), l.size());
}

void QuicRelayPeer::readLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    // A read may end in the middle of a line; the rest stays in `pending` for the next one.
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      auto j = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (j.is_discarded()) continue;
      std::lock_guard lk(mu_);
      events_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::vector<nlohmann::json> QuicRelayPeer::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

nlohmann::json QuicRelayPeer::waitFor(const std::string& name,
                                      const std::function<bool(const nlohmann::json&)>& pred,
                                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    for (const auto& e : events_) {
      if (e.value("event", "") == name && (!pred || pred(e))) return e;
    }
    if (eof_) return nullptr;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      // Looks once more, because an event may have arrived while the lock was being taken again.
      for (const auto& e : events_) {
        if (e.value("event", "") == name && (!pred || pred(e))) return e;
      }
      return nullptr;
    }
  }
}

}  // namespace sd::testing

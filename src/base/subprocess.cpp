#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace sd {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

const Error& errOutputLimit() {
  static const Error e("output over the limit");
  return e;
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return fail("process: no program given");

  // Standard input is a socket so that a child that stops reading early cannot raise
  // SIGPIPE in this process (send with MSG_NOSIGNAL).
  int inPair[2] = {-1, -1};
  if (opts.input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
    return fail(fmt::format("process: {}: stdin: {}", argv[0], std::strerror(errno)));
  }
  Fd inChild(inPair[0]), inParent(inPair[1]);
  int outPipe[2] = {-1, -1};
  if (opts.captureOutput && pipe2(outPipe, O_CLOEXEC) != 0) {
    return fail(fmt::format("process: {}: stdout: {}", argv[0], std::strerror(errno)));
  }
  Fd outParent(outPipe[0]), outChild(outPipe[1]);

  SpawnActions sa;
  if (opts.input) {
    posix_spawn_file_actions_adddup2(&sa.fa, inChild.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.captureOutput) {
    posix_spawn_file_actions_adddup2(&sa.fa, outChild.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!opts.inheritStderr) {
    posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors made without close-on-exec (Asio's sockets, for one) would otherwise live
  // on in the child and in whatever it starts, keeping connections open after this
  // process has gone.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3); rc != 0) {
    return fail(fmt::format("process: {}: {}", argv[0], std::strerror(rc)));
  }
  // Own process group, so that a time-out also ends whatever the child started.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (!opts.extraEnv.empty()) {
    for (char** e = environ; e && *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : opts.extraEnv) envStore.push_back(e);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  std::vector<char*> args;
  std::vector<std::string> argStore(argv);
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &sa.fa, &sa.attr, args.data(), envArg);
  if (rc != 0) return fail(fmt::format("process: {}: {}", argv[0], std::strerror(rc)));
  inChild.reset();
  outChild.reset();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opts.timeout) deadline = std::chrono::steady_clock::now() + *opts.timeout;
  std::string_view pending = opts.input ? *opts.input : std::string_view{};
  if (opts.input && pending.empty()) inParent.reset();
  if (inParent.fd >= 0) fcntl(inParent.fd, F_SETFL, O_NONBLOCK);
  ProcessResult res;
  int status = 0;
  bool exited = false;
  bool timedOut = false;
  bool overLimit = false;
  char buf[65536];
  // Ends the child and whatever it started, and reaps it.
  auto endChild = [&] {
    ::kill(-pid, SIGKILL);
    if (exited) return;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
  };
  // Keeps what was read, unless it takes the output past its limit.
  auto take = [&](ssize_t n) {
    if (res.output.size() + static_cast<size_t>(n) > opts.maxOutput) {
      overLimit = true;
      res.output.clear();
      outParent.reset();
      endChild();
      return false;
    }
    res.output.append(buf, static_cast<size_t>(n));
    return true;
  };

  while (true) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited) {
      // The child is gone; take what it left in the pipe. A grandchild that keeps the
      // pipe open (a daemonised helper) does not hold us up.
      if (outParent.fd >= 0) {
        fcntl(outParent.fd, F_SETFL, O_NONBLOCK);
        while (outParent.fd >= 0) {
          ssize_t n = ::read(outParent.fd, buf, sizeof buf);
          if (n > 0) {
            if (!take(n)) break;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          break;
        }
      }
      break;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      timedOut = true;
      endChild();
      break;
    }
    if (!deadline && inParent.fd < 0 && outParent.fd < 0) {
      // Nothing to pass on and no limit: just wait for the end.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      break;
    }
    pollfd pfds[2];
    int n = 0;
    int inIdx = -1, outIdx = -1;
    if (inParent.fd >= 0) {
      inIdx = n;
      pfds[n++] = {inParent.fd, POLLOUT, 0};
    }
    if (outParent.fd >= 0) {
      outIdx = n;
      pfds[n++] = {outParent.fd, POLLIN, 0};
    }
    // Short waits: the child's exit is noticed by polling waitpid.
    int r = ::poll(pfds, static_cast<nfds_t>(n), 20);
    if (r < 0 && errno != EINTR) {
      int err = errno;
      endChild();
      return fail(fmt::format("process: {}: {}", argv[0], std::strerror(err)));
    }
    if (r <= 0) continue;
    if (inIdx >= 0 && pfds[inIdx].revents) {
      if (pfds[inIdx].revents & (POLLERR | POLLHUP)) {
        inParent.reset();
      } else {
        ssize_t w = ::send(inParent.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          if (pending.empty()) inParent.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          inParent.reset();  // the child stopped reading
        }
      }
    }
    if (outIdx >= 0 && pfds[outIdx].revents) {
      ssize_t rd = ::read(outParent.fd, buf, sizeof buf);
      if (rd > 0) {
        if (!take(rd)) break;
      } else if (rd == 0 || (errno != EINTR && errno != EAGAIN)) {
        outParent.reset();
      }
    }
  }
  if (overLimit) {
    return fail(Error(fmt::format("process: {}: output over {} bytes", argv[0], opts.maxOutput),
                      errOutputLimit()));
  }
  if (timedOut) {
    return fail(fmt::format("process: {}: timed out after {} ms", argv[0],
                            static_cast<long long>(opts.timeout->count())));
  }
  res.exitStatus = decodeStatus(status);
  return res;
}

}  // namespace sd

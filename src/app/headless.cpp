#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/app.h"
#include "base/log.h"

namespace sd {

namespace {

sigset_t exitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Go-style names for the signals the headless run waits for.
const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

}  // namespace

void blockExitSignals() {
  sigset_t set = exitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runHeadless(App& app, const std::string& code) {
  if (code.empty()) {
    logLine("headless: 接続するセッション番号がありません");
    return;
  }
  // The completion signal: an eventfd written once by terminate.
  int doneFd = eventfd(0, EFD_CLOEXEC);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  app.setUI(std::make_shared<headlessUI>([doneFd, fired] {
    if (!fired->exchange(true)) {
      uint64_t one = 1;
      ssize_t n = write(doneFd, &one, sizeof one);
      (void)n;
    }
  }));
  sigset_t set = exitSignals();
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC);

  logf("headless: セッション {} へ接続します", code);
  app.connect(code, false);

  pollfd fds[2] = {{sigFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t r = read(sigFd, &info, sizeof info);
      int sig = r == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
      logf("headless: シグナル {} を受けたため終了します（接続情報は保持）", signalName(sig));
      app.shutdown(false);
      break;
    }
    if (fds[1].revents & POLLIN) {
      logLine("headless: セッション終了");
      break;
    }
  }
  // The sink may still be called by late tasks; it must not touch the closed descriptor.
  app.setUI(std::make_shared<headlessUI>());
  close(sigFd);
  close(doneFd);
}

}  // namespace sd

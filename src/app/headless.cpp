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
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

// Threads that libraries start before main (the JavaScript engine's, for one) do not block
// the exit signals, so the kernel may deliver them there instead of to the signalfd. A
// handler that only records the signal and wakes the headless wait covers that case.
std::atomic<int> gSignalWakeFd{-1};
volatile sig_atomic_t gLastSignal = 0;

void onExitSignal(int sig) {
  gLastSignal = sig;
  int fd = gSignalWakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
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
  // Non-blocking: a signal that poll saw pending may still be taken by a thread that does not
  // block it (the handler below) before the read, and a blocking read would then wait forever.
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // Stays open for the rest of the process: a late signal may still write to it.
  static const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gSignalWakeFd.store(wakeFd);
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  logf("headless: セッション {} へ接続します", code);
  app.connect(code, false);

  pollfd fds[3] = {{sigFd, POLLIN, 0}, {doneFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if ((fds[0].revents & POLLIN) || (fds[2].revents & POLLIN)) {
      int sig = gLastSignal != 0 ? static_cast<int>(gLastSignal) : SIGTERM;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        ssize_t r = read(sigFd, &info, sizeof info);
        if (r == static_cast<ssize_t>(sizeof info)) sig = static_cast<int>(info.ssi_signo);
      }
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

#include "cli/stop_signals.h"

#include <signal.h>

namespace {

sigset_t stopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void holdStopSignals() {
  const sigset_t signals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool stopSignalHeld() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

bool takeHeldStopSignal() {
  if (!stopSignalHeld()) return false;
  const sigset_t signals = stopSignalSet();
  const timespec now{0, 0};
  while (sigtimedwait(&signals, nullptr, &now) > 0) {
  }
  return true;
}

void releaseStopSignals() {
  const sigset_t signals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

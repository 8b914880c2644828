#include "run_control.h"

#include <csignal>

#include <signal.h>

namespace swtrack {
namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop(int sig) {
  g_stop = sig;
  // The next one takes the default action: the process ends.
  std::signal(sig, SIG_DFL);
}

} // namespace

void install_stop_handlers() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a read blocked on a stream returns, and the loop sees the flag.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int stop_signal() {
  return static_cast<int>(g_stop);
}

} // namespace swtrack

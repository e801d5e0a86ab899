// SIGINT and SIGTERM handlers of the stand-alone front ends.
#include "frontend/frontend.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace torva {
namespace frontend {

namespace {

// The handler of SIGINT and SIGTERM (see install_interrupt_handlers). Only async-signal-safe
// calls.
extern "C" void on_interrupt(int signal_number) {
  const bool term = signal_number == SIGTERM;
  torva::run_interrupted(term ? "SIGTERM" : "SIGINT");
  static const char int_text[] = "\ntorva: interrupted by SIGINT\n";
  static const char term_text[] = "\ntorva: interrupted by SIGTERM\n";
  const ssize_t ignored = term ? write(STDERR_FILENO, term_text, sizeof term_text - 1)
                               : write(STDERR_FILENO, int_text, sizeof int_text - 1);
  (void)ignored;
  _exit(exit_status(torva::StopKind::Interrupted, signal_number));
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous;
    // A signal ignored by the parent (a background job's SIGINT) stays ignored.
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace frontend
}  // namespace torva

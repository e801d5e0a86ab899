// SIGINT and SIGTERM handlers of the stand-alone front ends.
#include "frontend/frontend.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace torva {
namespace frontend {

namespace {

// Process-wide, as signals are delivered to the process: the run the handlers serve (null:
// none). Lock-free, so the handler may read it.
std::atomic<const Run *> InterruptTarget{nullptr};
static_assert(std::atomic<const Run *>::is_always_lock_free, "the handler reads the target");

// The handler of SIGINT and SIGTERM (see install_interrupt_handlers). Only async-signal-safe
// calls.
extern "C" void on_interrupt(int signal_number) {
  const bool term = signal_number == SIGTERM;
  if (const Run *run = InterruptTarget.load()) torva::run_interrupted(*run, term ? "SIGTERM" : "SIGINT");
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

InterruptScope::InterruptScope(const Run &run) : saved_(InterruptTarget.exchange(&run)) {}

InterruptScope::~InterruptScope() { InterruptTarget.store(saved_); }

}  // namespace frontend
}  // namespace torva

// How the front ends of host/ and mpi/ show the outcome of a run: the exit status of the
// stand-alone programs (torva, torva-mpi) and the error identifier of the MEX module, each one
// table over torva::StopKind. Scripts match the statuses and identifiers: they do not change.
#ifndef TORVA_HOST_OUTCOMES_H
#define TORVA_HOST_OUTCOMES_H

#include <cstdio>
#include <exception>
#include <new>

#include "base/host.h"

namespace torva_host {

// The exit status of torva and torva-mpi for a run that ended with kind. An interrupt ends
// the process with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM), as a shell
// reports a process a signal ended. Async-signal-safe.
constexpr int exit_status(torva::StopKind kind, int signal_number = 0) {
  switch (kind) {
    case torva::StopKind::Usage:
      return 2;
    case torva::StopKind::Input:
    case torva::StopKind::Output:
    case torva::StopKind::Memory:
    case torva::StopKind::Fatal:
    case torva::StopKind::Cancelled:
    case torva::StopKind::Internal:
      return 1;
    case torva::StopKind::Interrupted:
      return 128 + signal_number;
  }
  return 1;
}

// The error identifier the MEX module raises for a run that ended with kind.
constexpr const char *mex_error_id(torva::StopKind kind) {
  switch (kind) {
    case torva::StopKind::Usage:
      return "TORVA:usage";
    case torva::StopKind::Input:
      return "TORVA:input";
    case torva::StopKind::Output:
      return "TORVA:output";
    case torva::StopKind::Memory:
      return "TORVA:memory";
    case torva::StopKind::Fatal:
      return "TORVA:fatal";
    case torva::StopKind::Cancelled:
    case torva::StopKind::Interrupted:
      return "TORVA:cancelled";
    case torva::StopKind::Internal:
      return "TORVA:internal";
  }
  return "TORVA:internal";
}

// Runs run() for a stand-alone program and gives its exit status: 0 when it returns, the
// status of the stop's kind for a RunStop (its message is on the console already), 1 after
// "torva: bad allocation" on standard error for exhausted memory, and 1 after "torva:
// unexpected error: <what>" (or "torva: unexpected error") for any other exception, so that
// no exception ends the process through std::terminate. Standard output is flushed first.
template <typename Run>
int standalone_outcome(const Run &run) {
  torva::StopKind kind;
  try {
    run();
    std::fflush(stdout);
    return 0;
  } catch (const torva::RunStop &stop) {
    std::fflush(stdout);
    return exit_status(stop.kind);
  } catch (const std::bad_alloc &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: %s\n", e.what());
    kind = torva::StopKind::Memory;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: unexpected error: %s\n", e.what());
    kind = torva::StopKind::Internal;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: unexpected error\n");
    kind = torva::StopKind::Internal;
  }
  return exit_status(kind);
}

}  // namespace torva_host

#endif

// Console text and stops held back while a worker thread of a voxel loop runs (private to
// base/: host_printf, host_diagnostic and stop_run fill it, parallel_voxels shows and raises it).
// Everything here lives on the process heap (malloc), never on the host's memory.
#ifndef TORVA_BASE_HELD_H
#define TORVA_BASE_HELD_H

#include <cstdarg>
#include <cstddef>

#include "base/host.h"

namespace torva {

// Growable zero-terminated text on the process heap.
struct HeldText {
  char *data = nullptr;
  std::size_t size = 0;  // characters, without the terminating zero
  std::size_t cap = 0;
  HeldText() = default;
  HeldText(const HeldText &) = delete;
  HeldText &operator=(const HeldText &) = delete;
  ~HeldText();
  void append(const char *text);
  void appendv(const char *fmt, va_list ap);
};

// One worker's share of a loop.
struct HeldOutput {
  HeldText console;           // what host_printf printed, in order
  HeldText diagnostics[2];    // what host_diagnostic was given, by DiagnosticLevel
  bool stopped = false;       // stop_run was called
  StopKind kind = StopKind::Fatal;  // its kind and message
  HeldText message;
};

// The calling thread's held output; null outside a worker (text goes straight out).
HeldOutput *held_output();
void set_held_output(HeldOutput *held);

// Thrown by stop_run inside a worker once the stop is recorded in the worker's HeldOutput;
// parallel_voxels raises the recorded stop again on the calling thread.
struct WorkerStopped {};

}  // namespace torva

#endif

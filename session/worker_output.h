// Console text and stops held back while a worker thread of a voxel loop runs (shared by
// session/ and parallel/ only: host_printf, host_diagnostic and stop_run fill it,
// parallel_voxels shows and raises it).
// Everything here lives on the process heap (malloc), never on the host's memory.
#ifndef TORVA_SESSION_WORKER_OUTPUT_H
#define TORVA_SESSION_WORKER_OUTPUT_H

#include <cstdarg>
#include <cstddef>

#include "session/session.h"

namespace torva {

// Growable zero-terminated text on the process heap (malloc), filled on a worker thread:
// it never takes host memory (a host's allocator need not be safe off the analysis's own
// thread) and never throws (when the heap is exhausted the text is left short).
struct WorkerText {
  char *data = nullptr;
  std::size_t size = 0;  // characters, without the terminating zero
  std::size_t cap = 0;
  WorkerText() = default;
  WorkerText(const WorkerText &) = delete;
  WorkerText &operator=(const WorkerText &) = delete;
  ~WorkerText();
  void append(const char *text);
  void appendv(const char *fmt, va_list ap);
};

// What one worker's share of a loop printed, diagnosed and stopped with, held back until
// the loop's workers have joined.
struct WorkerOutput {
  WorkerText console;         // what host_printf printed, in order
  WorkerText diagnostics[2];  // what host_diagnostic was given, by DiagnosticLevel
  bool stopped = false;       // stop_run was called
  StopKind kind = StopKind::Fatal;  // its kind and message
  WorkerText message;
};

// The calling thread's worker output; null outside a worker (text goes straight out).
WorkerOutput *worker_output();
void set_worker_output(WorkerOutput *output);

// Thrown by stop_run inside a worker once the stop is recorded in the worker's WorkerOutput;
// parallel_voxels raises the recorded stop again on the calling thread.
struct WorkerStopped {};

}  // namespace torva

#endif

#include "parallel/parallel.h"

#include <omp.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "session/worker_output.h"
#include "session/session.h"

namespace torva {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RedrawInterval = std::chrono::milliseconds(250);
constexpr long BlocksPerWorker = 64;

int Workers = 1;
std::atomic<bool> Cancel{false};

// What the host said stopped the run (empty: nothing said), set with the request.
std::mutex CancelMutex;
char CancelHow[256];

// Inside a worker the stop is held for the calling thread, which raises it again through
// here: the run log's line is written there, once.
[[noreturn]] void stop_cancelled() {
  if (!worker_output()) {
    char how[sizeof CancelHow];
    {
      std::lock_guard<std::mutex> lock(CancelMutex);
      std::memcpy(how, CancelHow, sizeof how);
    }
    if (how[0]) run_log_interrupted(how);
  }
  stop_run(StopKind::Cancelled, "The run was cancelled.");
}

struct ProgressState {
  const char *what = nullptr;  // null: no step open
  long total = 0;
  std::atomic<long> done{0};
  Clock::time_point last;
};
ProgressState Progress;

// Called by the loop's thread 0 only (the analysis's own thread).
void progress_poll(bool force) {
  if (!Progress.what) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - Progress.last < RedrawInterval) return;
  Progress.last = now;
  // A step whose visits are only estimated (a window formed again after a step back) may
  // count a few more than its total; the host is never shown more than the total.
  const long done = Progress.done.load(std::memory_order_relaxed);
  host_progress(Progress.what, done < Progress.total ? done : Progress.total, Progress.total);
}

// Lowers `at` to `part` when part is lower.
void lower_to(std::atomic<int> &at, int part) {
  int seen = at.load();
  while (part < seen && !at.compare_exchange_weak(seen, part)) {
  }
}

}  // namespace

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void request_cancel(const char *how) {
  {
    std::lock_guard<std::mutex> lock(CancelMutex);
    if (!Cancel.load() || !CancelHow[0]) std::snprintf(CancelHow, sizeof CancelHow, "%s", how ? how : "");
  }
  Cancel.store(true);
}

void clear_cancel() {
  std::lock_guard<std::mutex> lock(CancelMutex);
  CancelHow[0] = '\0';
  Cancel.store(false);
}
bool cancel_requested() { return Cancel.load(); }

void set_worker_count(int workers) { Workers = workers > 0 ? workers : 1; }
int worker_count() { return Workers; }

void progress_begin(const char *what, long total) {
  Progress.what = what;
  Progress.total = total;
  Progress.done.store(0);
  Progress.last = Clock::now();
  host_progress(what, 0, total);
}

void progress_end() {
  if (!Progress.what) return;
  host_progress(Progress.what, -1, Progress.total);
  Progress.what = nullptr;
}

void parallel_voxels(int first, int last, int workers, VoxelBody body, const void *context) {
  if (last < first) return;
  if (cancel_requested()) stop_cancelled();
  const long count = static_cast<long>(last) - first + 1;
  if (workers < 1) workers = 1;
  if (workers > count) workers = static_cast<int>(count);
  // Contiguous blocks of voxels, a few per worker so that a block of costly voxels (or a
  // thread the system holds back) does not leave the other threads idle.
  const long parts_wanted = workers == 1 ? 1 : static_cast<long>(workers) * BlocksPerWorker;
  const int parts = static_cast<int>(parts_wanted < count ? parts_wanted : count);

  // Everything the workers share is allocated here, on the calling thread.
  std::vector<WorkerOutput> outputs(static_cast<std::size_t>(parts));
  std::vector<std::exception_ptr> failure(static_cast<std::size_t>(parts));
  std::atomic<int> first_stopped{parts};  // lowest block that stopped
  std::atomic<int> parts_left{parts};
  const bool counting = Progress.what != nullptr;

#pragma omp parallel num_threads(workers)
  {
    const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
    for (int part = 0; part < parts; ++part) {
      const int lo = first + static_cast<int>(count * part / parts);
      const int hi = first + static_cast<int>(count * (part + 1) / parts) - 1;
      set_worker_output(&outputs[static_cast<std::size_t>(part)]);
      try {
        for (int v = lo; v <= hi; ++v) {
          if (first_stopped.load(std::memory_order_relaxed) < part) break;
          if (Cancel.load(std::memory_order_relaxed)) stop_cancelled();
          body(context, v, thread);
          if (counting) {
            Progress.done.fetch_add(1, std::memory_order_relaxed);
            if (thread == 0) progress_poll(false);
          }
        }
      } catch (const WorkerStopped &) {
        lower_to(first_stopped, part);
      } catch (...) {
        failure[static_cast<std::size_t>(part)] = std::current_exception();
        lower_to(first_stopped, part);
      }
      set_worker_output(nullptr);
      parts_left.fetch_sub(1);
    }
    // Thread 0 keeps the progress line moving until the other threads are done, looking
    // every millisecond: the loop ends at most that long after its last block (a step has
    // dozens of loops, so a longer nap would add up to a noticeable share of a short run).
    if (thread == 0 && counting)
      while (parts_left.load() > 0) {
        progress_poll(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  }

  // In voxel order: the text of every block up to the first stopped one, then its stop.
  const int stopped = first_stopped.load();
  for (int part = 0; part < parts && part <= stopped; ++part) {
    const WorkerOutput &h = outputs[static_cast<std::size_t>(part)];
    if (h.console.size) host_printf("%s", h.console.data);
  }
  if (counting) progress_poll(true);
  for (int part = 0; part < parts && part <= stopped; ++part)
    for (DiagnosticLevel level : {DiagnosticLevel::Info, DiagnosticLevel::Warning}) {
      const WorkerText &d = outputs[static_cast<std::size_t>(part)].diagnostics[level == DiagnosticLevel::Warning];
      if (d.size) host_diagnostic(level, "%s", d.data);
    }
  if (stopped == parts) {
    // A request that came after every block had looked for one still ends this loop: the
    // caller learns of it now, whichever thread the system ran last.
    if (cancel_requested()) stop_cancelled();
    return;
  }
  const WorkerOutput &h = outputs[static_cast<std::size_t>(stopped)];
  if (h.stopped && h.kind == StopKind::Cancelled) stop_cancelled();
  if (h.stopped) stop_run(h.kind, h.message.data ? h.message.data : "");
  std::rethrow_exception(failure[static_cast<std::size_t>(stopped)]);
}

}  // namespace torva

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

// Inside a worker the stop is held for the calling thread, which raises it again through
// here: the run log's line is written there, once.
[[noreturn]] void stop_cancelled(const Run &run) {
  if (!worker_output()) {
    Session &s = run.session;
    char how[sizeof s.cancel_how];
    {
      std::lock_guard<std::mutex> lock(s.cancel_mutex);
      std::memcpy(how, s.cancel_how, sizeof how);
    }
    if (how[0]) run_log_interrupted(run, how);
  }
  stop_run(StopKind::Cancelled, "The run was cancelled.");
}

// Called by the loop's thread 0 only (the analysis's own thread).
void progress_poll(const Run &run, bool force) {
  Session &s = run.session;
  if (!s.progress_what) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - s.progress_last < RedrawInterval) return;
  s.progress_last = now;
  // A step whose visits are only estimated (a window formed again after a step back) may
  // count a few more than its total; the host is never shown more than the total.
  const long done = s.progress_done.load(std::memory_order_relaxed);
  host_progress(run, s.progress_what, done < s.progress_total ? done : s.progress_total, s.progress_total);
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

void request_cancel(const Run &run, const char *how) {
  Session &s = run.session;
  {
    std::lock_guard<std::mutex> lock(s.cancel_mutex);
    if (!s.cancel.load() || !s.cancel_how[0]) std::snprintf(s.cancel_how, sizeof s.cancel_how, "%s", how ? how : "");
  }
  s.cancel.store(true);
}

void clear_cancel(const Run &run) {
  Session &s = run.session;
  std::lock_guard<std::mutex> lock(s.cancel_mutex);
  s.cancel_how[0] = '\0';
  s.cancel.store(false);
}
bool cancel_requested(const Run &run) { return run.session.cancel.load(); }

void set_worker_count(const Run &run, int workers) { run.session.workers = workers > 0 ? workers : 1; }
int worker_count(const Run &run) { return run.session.workers; }

void progress_begin(const Run &run, const char *what, long total) {
  Session &s = run.session;
  s.progress_what = what;
  s.progress_total = total;
  s.progress_done.store(0);
  s.progress_last = Clock::now();
  host_progress(run, what, 0, total);
}

void progress_end(const Run &run) {
  Session &s = run.session;
  if (!s.progress_what) return;
  host_progress(run, s.progress_what, -1, s.progress_total);
  s.progress_what = nullptr;
}

void parallel_voxels(const Run &run, int first, int last, int workers, VoxelBody body, const void *context) {
  Session &s = run.session;
  if (last < first) return;
  if (cancel_requested(run)) stop_cancelled(run);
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
  const bool counting = s.progress_what != nullptr;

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
          if (s.cancel.load(std::memory_order_relaxed)) stop_cancelled(run);
          body(context, v, thread);
          if (counting) {
            s.progress_done.fetch_add(1, std::memory_order_relaxed);
            if (thread == 0) progress_poll(run, false);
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
        progress_poll(run, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
  }

  // In voxel order: the text of every block up to the first stopped one, then its stop.
  const int stopped = first_stopped.load();
  for (int part = 0; part < parts && part <= stopped; ++part) {
    const WorkerOutput &h = outputs[static_cast<std::size_t>(part)];
    if (h.console.size) host_printf(run, "%s", h.console.data);
  }
  if (counting) progress_poll(run, true);
  for (int part = 0; part < parts && part <= stopped; ++part)
    for (DiagnosticLevel level : {DiagnosticLevel::Info, DiagnosticLevel::Warning}) {
      const WorkerText &d = outputs[static_cast<std::size_t>(part)].diagnostics[level == DiagnosticLevel::Warning];
      if (d.size) host_diagnostic(run, level, "%s", d.data);
    }
  if (stopped == parts) {
    // A request that came after every block had looked for one still ends this loop: the
    // caller learns of it now, whichever thread the system ran last.
    if (cancel_requested(run)) stop_cancelled(run);
    return;
  }
  const WorkerOutput &h = outputs[static_cast<std::size_t>(stopped)];
  if (h.stopped && h.kind == StopKind::Cancelled) stop_cancelled(run);
  if (h.stopped) stop_run(h.kind, h.message.data ? h.message.data : "");
  std::rethrow_exception(failure[static_cast<std::size_t>(stopped)]);
}

}  // namespace torva

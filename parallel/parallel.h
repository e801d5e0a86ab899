// Voxel loops on several worker threads, with the console text and the stops of one thread.
//
// parallel_voxels(first, last, workers, body) calls body(v, w) once for every v in
// first..last on `workers` OpenMP threads, w = 0..workers-1 the thread (the index of its own
// scratch): the range is cut into contiguous blocks (64 per worker, one for a single worker),
// each visited in increasing order by one thread, the blocks handed out by OpenMP's dynamic
// schedule. Results are the same bytes for any number of workers as long as body(v, w)
// writes only what belongs to voxel v or to worker w's own scratch, and reads nothing
// another voxel of the loop writes.
//
// While a block runs, what it prints (host_printf) and the lines of a fatal numeric error are
// held back; once every worker has joined they are printed block by block, so in voxel
// order. A stop (stop_run, fatal_error, std::bad_alloc, any exception) inside body ends the
// loop: every worker is joined, the text of the voxels before the first stopping voxel and of
// that voxel is printed, and the first stop in voxel order is raised again on the calling
// thread, with the message it has in one thread. Blocks after a stopped one give up early. A worker must not allocate through operator new (inside the MEX module
// that is host memory, which only the host's own thread may take); index-range arrays and
// the text held back use the process heap.
//
// Progress: when a step is open (progress_begin), every finished voxel counts towards it,
// and the calling thread hands the count to the host's progress operation at most a few
// times a second.
#ifndef TORVA_BASE_PARALLEL_H
#define TORVA_BASE_PARALLEL_H

namespace torva {

// The processors this process may run on (its CPU affinity); at least 1.
int available_cores();

// Worker threads of the run's voxel loops, >= 1 (set by the driver from the run options;
// 1 until set).
void set_worker_count(int workers);
int worker_count();

// A progress step of `total` voxel visits shown as `what` ("step 1", ...); progress_end
// clears it. Outside a step nothing is counted.
void progress_begin(const char *what, long total);
void progress_end();

// A progress step for the lifetime of the object: cleared on every path, a stop included.
struct ProgressScope {
  ProgressScope(const char *what, long total) { progress_begin(what, total); }
  ProgressScope(const ProgressScope &) = delete;
  ProgressScope &operator=(const ProgressScope &) = delete;
  ~ProgressScope() { progress_end(); }
};

// Cancellation: request_cancel(how) (from any thread, e.g. the host's progress operation on
// an interrupt) makes every voxel loop stop before its next voxel with
// stop_run(StopKind::Cancelled, "The run was cancelled."). With how (copied; e.g. "SIGINT")
// the run log first gains the line "INTERRUPTED: the run was stopped by <how> before it
// completed.", written once, on the loop's calling thread. clear_cancel() withdraws the
// request (each run starts cleared).
void request_cancel(const char *how = nullptr);
void clear_cancel();
bool cancel_requested();

using VoxelBody = void (*)(const void *context, int v, int worker);
void parallel_voxels(int first, int last, int workers, VoxelBody body, const void *context);

template <typename F>
void parallel_voxels(int first, int last, int workers, const F &body) {
  parallel_voxels(
      first, last, workers,
      [](const void *c, int v, int w) { (*static_cast<const F *>(c))(v, w); },
      static_cast<const void *>(&body));
}

}  // namespace torva

#endif

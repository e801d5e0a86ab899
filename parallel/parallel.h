// Voxel loops on several worker threads, with the console text and the stops of one thread.
//
// Every routine here serves the run it is given (its session: workers, progress,
// cancellation, the process group and its shares); nothing is kept between runs.
//
// parallel_voxels(run, first, last, workers, body) calls body(v, w) once for every v in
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

// One analysis shared by several processes (the MPI front end installs the group; without
// one the run is a single process and nothing here changes what it does).
//
// Every process of a group runs the serial parts of the analysis itself, so the run's
// scalars, the counts and the order of the stages are the same everywhere. The grid is split
// into slabs along its slowest axis: each process owns one contiguous range of slices (in rank
// order, balanced by mask voxels; share_slices) and holds, besides its own slices, the slice on
// either side (the halo: a neighbourhood reaches one slice). It reads only the slices it holds
// of every image. Once step 1 has numbered the analysed voxels (share_voxels), its own voxels
// and the voxels it holds are two contiguous ranges of voxel numbers; per-voxel storage is
// allocated for one of them and indexed by the global voxel number.
//
// distributed_voxels runs a voxel loop over this process's own voxels on its worker threads
// (parallel_voxels) and then sends, for every piece of storage the loop wrote that is held
// with its halo, the rows each process holds as halo from their owner to it (at most 64 MiB
// per pair at a time), so that after the loop every process holds exactly the bytes one
// process would have computed in every row it holds. Results are gathered to rank 0
// (gather_to_root) for the files; counts are reduced (process_sum, process_max).
//
// Console text: the first process (rank 0) prints everything; the others print only the
// text of their own voxels inside a loop, which is held and printed by rank 0 after its own,
// so in voxel order. The run log and the result files are written by rank 0 alone.
//
// Stops: a stop inside a loop on any process is agreed at the end of the loop: the first
// stop in voxel order is raised on every process with the same status, id and message, and
// rank 0 prints the text of the voxels up to and including the stopping one. A stop outside
// the loops (the run log or a result file of rank 0, an input one process cannot read) is
// agreed at the next collective operation (each begins with an agreement, process_checkpoint)
// or at the end of the run: the host layer calls agree_stop from its handler. No process
// waits for one that has stopped.
#ifndef TORVA_PARALLEL_PARALLEL_H
#define TORVA_PARALLEL_PARALLEL_H

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "session/session.h"

namespace torva {

// The processors this process may run on (its CPU affinity); at least 1.
int available_cores();

// Worker threads of the run's voxel loops, >= 1 (set by the driver from the run options;
// 1 until set).
void set_worker_count(const Run &run, int workers);
int worker_count(const Run &run);

// A progress step of `total` voxel visits shown as `what` ("step 1", ...); progress_end
// clears it. Outside a step nothing is counted.
void progress_begin(const Run &run, const char *what, long total);
void progress_end(const Run &run);

// A progress step for the lifetime of the object: cleared on every path, a stop included.
struct ProgressScope {
  ProgressScope(const Run &run, const char *what, long total) : run_(run) { progress_begin(run, what, total); }
  ProgressScope(const ProgressScope &) = delete;
  ProgressScope &operator=(const ProgressScope &) = delete;
  ~ProgressScope() { progress_end(run_); }

 private:
  const Run &run_;
};

// Cancellation: request_cancel(how) (from any thread, e.g. the host's progress operation on
// an interrupt) makes every voxel loop stop before its next voxel with
// stop_run(StopKind::Cancelled, "The run was cancelled."). With how (copied; e.g. "SIGINT")
// the run log first gains the line "INTERRUPTED: the run was stopped by <how> before it
// completed.", written once, on the loop's calling thread. clear_cancel() withdraws the
// request (each run starts cleared).
void request_cancel(const Run &run, const char *how = nullptr);
void clear_cancel(const Run &run);
bool cancel_requested(const Run &run);

using VoxelBody = void (*)(const void *context, int v, int worker);
void parallel_voxels(const Run &run, int first, int last, int workers, VoxelBody body, const void *context);

template <typename F>
void parallel_voxels(const Run &run, int first, int last, int workers, const F &body) {
  parallel_voxels(
      run, first, last, workers,
      [](const void *c, int v, int w) { (*static_cast<const F *>(c))(v, w); },
      static_cast<const void *>(&body));
}


// True while a process other than rank 0 is inside its share of a voxel loop: its console
// text is then held (hold_process_text) for rank 0 instead of being dropped.
bool process_text_held(const Run &run);
void hold_process_text(const Run &run, const char *text);

// The slices of a grid of nslices slices (slowest axis) owned by process rank of ranks, from
// the mask voxels of every slice (mask_count[0..nslices-1]): contiguous, in rank order; slice z
// goes to the process in whose share of the mask voxels the middle of its own voxels falls.
// held_slices_of adds the slice on either side (within the grid) to a non-empty share.
IndexRange own_slices_of(int rank, int ranks, const long long *mask_count, int nslices);
IndexRange held_slices_of(int rank, int ranks, const long long *mask_count, int nslices);

// The processes of such a split that own slices, in rank order, each with its own slices (as
// own_slices_of gives them): at most nslices entries whatever the number of ranks, found in one
// pass over the slices; every other process owns none.
struct SliceShare {
  int rank;
  IndexRange own;
};
std::vector<SliceShare> slice_owners(int ranks, const long long *mask_count, int nslices);

// Shares the grid's slices between the processes of the group (nothing for a single process).
void share_slices(const Run &run, const long long *mask_count, int nslices);
// The slices this process owns and holds: every slice (0..VolDim3-1) for a single process.
IndexRange own_slices(const Run &run);
IndexRange held_slices(const Run &run);

// Numbers the analysed voxels of the shares: slice_start[z] (z = 0..nslices) analysed voxels
// lie before slice z. Every process then owns the voxels of its own slices and holds those of
// its held slices (nothing for a single process).
void share_voxels(const Run &run, const long long *slice_start, int nslices);
// The voxels this process owns and holds: 1..NopointSur for a single process.
IndexRange own_voxels(const Run &run);
IndexRange held_voxels(const Run &run);

// The agreement of a collective operation outside the voxel loops: agree_stop with no stop of
// this process (a stop elsewhere is raised here). Nothing for a single process.
void process_checkpoint(const Run &run);
// The sum and the largest of every process's value (after a checkpoint); the value itself for
// a single process.
long long process_sum(const Run &run, long long mine);
double process_max(const Run &run, double mine);
// bytes from every process, concatenated in rank order into all on rank 0 (all is not written
// elsewhere and must hold the sum of the blocks there), after a checkpoint. For a single
// process a copy.
void gather_to_root(const Run &run, const void *mine, long long bytes, void *all);
// The same into all on every process.
void gather_to_all(const Run &run, const void *mine, long long bytes, void *all);

// Element-wise sums of values[0..n-1] over the processes, into values on every process, after
// a checkpoint: integer counts, so the sums are exact in any order (added in rank order).
// Nothing for a single process.
template <typename T>
void process_sum(const Run &run, T *values, std::size_t n) {
  static_assert(std::is_integral<T>::value, "exact sums of counts only");
  const int k = process_count(run);
  if (k == 1) return;
  std::vector<T> all(n * static_cast<std::size_t>(k));
  gather_to_all(run, values, static_cast<long long>(n * sizeof(T)), all.data());
  for (std::size_t i = 0; i < n; ++i) {
    T sum = 0;
    for (int r = 0; r < k; ++r) sum += all[static_cast<std::size_t>(r) * n + i];
    values[i] = sum;
  }
}

// The values of voxels 1..nvoxel at rank 0 from every process's own values (values[v] for
// v in own_voxels()): values itself for a single process; else gathered into buffer, whose
// data are returned (entries 1..nvoxel filled on rank 0 only).
template <typename T>
const T *voxel_values_at_root(const Run &run, const T *values, int nvoxel, std::vector<T> &buffer) {
  if (process_count(run) == 1) return values;
  const IndexRange own = own_voxels(run);
  buffer.resize(static_cast<std::size_t>(nvoxel) + 1);
  gather_to_root(run, own.count() > 0 ? values + own.first : nullptr,
                 static_cast<long long>(own.count()) * static_cast<long long>(sizeof(T)), buffer.data() + 1);
  return buffer.data();
}

// How a process left a loop or the run, for agree_stop: no stop, a RunStop, std::bad_alloc,
// any other exception.
enum class LoopEnd { none = 0, run = 1, memory = 2, other = 3 };

// The agreement at a loop end and at the end of the run: every process says whether and how
// it stopped (stop: its RunStop when kind is run); rank 0 prints the held text of the other
// processes in rank order, up to the first stopping one. When any process stopped, the first
// stop in rank order is raised on every process (RunStop with its kind and message,
// std::bad_alloc for memory, RunStop StopKind::Fatal otherwise). Returns when no process
// stopped. Does nothing for a single process.
void agree_stop(const Run &run, LoopEnd kind, const RunStop *stop);
// The rank of the first process that stopped at the last agreement that raised (-1 before).
int last_stopping_rank(const Run &run);

// A per-voxel piece of storage a loop writes: for voxel v, `parts` blocks of `bytes` bytes
// at at(context, v, 0..parts-1). A piece held with its halo (halo true) has the rows of every
// held voxel (held_voxels()); after the loop the rows other processes hold as halo are sent
// to them. Otherwise only this process's own rows exist, and nothing is sent.
struct VoxelPiece {
  const void *context;
  char *(*at)(const void *context, int v, int part);
  int parts;
  std::size_t bytes;
  bool halo;
};

template <typename F>
VoxelPiece voxel_piece(const F &at, int parts, std::size_t bytes, bool halo = true) {
  return VoxelPiece{static_cast<const void *>(&at),
                    [](const void *c, int v, int i) { return reinterpret_cast<char *>((*static_cast<const F *>(c))(v, i)); },
                    parts, bytes, halo};
}

// parallel_voxels over this process's own voxels among first..last, then the agreement and the
// halo rows of the pieces (see the top of this header). For a single process this is
// parallel_voxels(run, first, last, workers, body).
void distributed_voxels(const Run &run, int first, int last, int workers, VoxelBody body,
                        const void *context, const VoxelPiece *pieces, std::size_t npieces);

template <typename F>
void distributed_voxels(const Run &run, int first, int last, int workers, const F &body,
                        std::initializer_list<VoxelPiece> pieces) {
  distributed_voxels(
      run, first, last, workers, [](const void *c, int v, int w) { (*static_cast<const F *>(c))(v, w); },
      static_cast<const void *>(&body), pieces.begin(), pieces.size());
}

}  // namespace torva

#endif

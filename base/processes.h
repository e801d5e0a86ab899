// One analysis shared by several processes (the MPI front end installs the group; without
// one the run is a single process and nothing here changes what it does).
//
// Every process of a group runs the whole analysis: it reads the same inputs and executes
// every serial part itself, so the run-wide scalars, the counts and the order of the stages
// are the same everywhere. Only the voxel loops are divided: distributed_voxels gives each
// process one contiguous share of the voxel range (the shares balanced by voxel count, in
// rank order), runs its share on the process's worker threads (parallel_voxels), and then
// copies every row the loop wrote (the pieces named by the caller) from its owner to every
// other process, in blocks of at most 64 MiB, so that after the loop each process holds
// exactly the bytes one process would have computed in the rows it holds: every row of most
// arrays, and, for the arrays the caller sizes to a range of voxels (the piece's held range),
// only those rows.
//
// Console text: the first process (rank 0) prints everything; the others print only the
// text of their own voxels inside a loop, which is held and printed by rank 0 after its own,
// so in voxel order. The run log and the result files are written by rank 0 alone.
//
// Stops: a stop inside a loop on any process is agreed at the end of the loop: the first
// stop in voxel order is raised on every process with the same status, id and message, and
// rank 0 prints the text of the voxels up to and including the stopping one. A stop outside
// the loops (the run log or a result file of rank 0, an input one process cannot read) is
// agreed at the next loop end or at the end of the run: the host layer calls agree_stop
// from its handler. No process waits for one that has stopped.
#ifndef TORVA_BASE_PROCESSES_H
#define TORVA_BASE_PROCESSES_H

#include <climits>
#include <cstddef>
#include <initializer_list>

#include "base/host.h"
#include "base/parallel.h"

namespace torva {

// The collective operations of a group of `size` processes; every process calls each
// operation at the same point of the run with the same counts.
struct ProcessOps {
  int rank;
  int size;
  // all[r] = the value of process r (size entries).
  void (*gather_all_counts)(long long mine, long long *all);
  // Blocks of counts[r] bytes from every process r, concatenated in rank order into all;
  // mine holds this process's counts[rank] bytes.
  void (*gather_all_bytes)(const void *mine, void *all, const long long *counts);
  // bytes of data from process root to every other.
  void (*broadcast)(void *data, long long bytes, int root);
};

// Installs the group (null: a single process).
void set_processes(const ProcessOps *ops);
int process_rank();
int process_count();
inline bool is_root_process() { return process_rank() == 0; }

// True while a process other than rank 0 is inside its share of a voxel loop: its console
// text is then held (hold_process_text) for rank 0 instead of being dropped.
bool process_text_held();
void hold_process_text(const char *text);

// This process's share first_share..last_share of first..last (empty when last_share <
// first_share): contiguous, in rank order, sizes differing by at most one.
void process_share(int first, int last, int *first_share, int *last_share);

// The kind of a stop, for agree_stop.
enum class StopKind { none = 0, run = 1, memory = 2, other = 3 };

// The agreement at a loop end and at the end of the run: every process says whether and how
// it stopped (stop: its RunStop when kind is run); rank 0 prints the held text of the other
// processes in rank order, up to the first stopping one. When any process stopped, the first
// stop in rank order is raised on every process (RunStop with its status, id and message,
// std::bad_alloc for memory, RunStop status 1 "TORVA:fatal" otherwise). Returns when no
// process stopped. Does nothing for a single process.
void agree_stop(StopKind kind, const RunStop *stop);
// The rank of the first process that stopped at the last agreement that raised (-1 before).
int last_stopping_rank();

// A per-voxel piece of storage a loop writes: for voxel v, `parts` blocks of `bytes` bytes
// at at(context, v, 0..parts-1). A process holds the rows held_first..held_last of the piece
// (its own share among them); only those are called for and copied to it.
struct VoxelPiece {
  const void *context;
  char *(*at)(const void *context, int v, int part);
  int parts;
  std::size_t bytes;
  int held_first;
  int held_last;
};

template <typename F>
VoxelPiece voxel_piece(const F &at, int parts, std::size_t bytes, int held_first = INT_MIN,
                       int held_last = INT_MAX) {
  return VoxelPiece{static_cast<const void *>(&at),
                    [](const void *c, int v, int i) { return reinterpret_cast<char *>((*static_cast<const F *>(c))(v, i)); },
                    parts, bytes, held_first, held_last};
}

// parallel_voxels over this process's share of first..last, then the agreement and the
// copies of the pieces (see the top of this header). For a single process this is
// parallel_voxels(first, last, workers, body).
void distributed_voxels(int first, int last, int workers, VoxelBody body, const void *context,
                        const VoxelPiece *pieces, std::size_t npieces);

template <typename F>
void distributed_voxels(int first, int last, int workers, const F &body,
                        std::initializer_list<VoxelPiece> pieces) {
  distributed_voxels(
      first, last, workers, [](const void *c, int v, int w) { (*static_cast<const F *>(c))(v, w); },
      static_cast<const void *>(&body), pieces.begin(), pieces.size());
}

}  // namespace torva

#endif

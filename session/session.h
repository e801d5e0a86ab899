// One run and its session: the record of one analysis (Run: the study's sizes and the
// session's services) and the services themselves: the host services the analysis uses,
// behind one small table of operations so that the same analysis code runs inside
// MATLAB/Octave (MEX module), Python and as a stand-alone program; the run log; stops; and
// this process's place in a group of processes. Nothing below includes a host header: each
// front end fills the table. Nothing here is process-wide: every routine reaches the run it
// serves through its argument, so several runs may go on in one process at once.
//
// Library code must not use std::string, iostreams or any other facility whose storage
// is managed inside the shared C++ runtime: inside the MEX module the global allocation
// operators hand out host memory, and a block must be released by the side that took it.
// Use Text (text/text.h), std::vector or the index-range arrays instead.
//
// Stops: every stop of a run is a RunStop exception (below); only host/ catches it.
#ifndef TORVA_SESSION_SESSION_H
#define TORVA_SESSION_SESSION_H

#include <climits>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <vector>

#include "text/text.h"

namespace torva {

// What a diagnostic line is: information about the run (Info), or a warning about the
// analysis or its data that the user should see (Warning).
enum class DiagnosticLevel { Info, Warning };

// The host's operations. context is handed back to every operation as its first argument (a
// host that runs several analyses at once gives each its own table and context).
struct HostOps {
  void *context;
  void (*print)(void *context, const char *text);   // show text on the host console as is
  void (*pause)(void *context);                     // the host command "pause"
  double (*get_scalar)(void *context, int index);   // host argument index (0-based) as a double
  char *(*get_text)(void *context, int index);      // host argument as text, zero-terminated,
                                                    // in a block from host_calloc; release with host_free
  void *(*host_malloc)(std::size_t bytes);          // host memory; null on failure
  void *(*host_calloc)(std::size_t count, std::size_t size);
  void (*host_free)(void *block);
  // Progress of a long step, called on the analysis's own thread: done = 0 opens the step
  // `what` of `total` voxel visits, 0 < done <= total redraws it (at most a few times a
  // second), done < 0 clears it. Null: no progress is shown.
  void (*progress)(void *context, const char *what, long done, long total);
  // A diagnostic: text that is not part of the fixed console text (the storage layout, the
  // counts of the optional corrections, the detail of a stop, warnings): one or more whole
  // lines, each ending in a newline. Called on the analysis's own thread (a worker's lines are
  // held back and handed on by the loop's calling thread). Null: standard error.
  void (*diagnostic)(void *context, DiagnosticLevel level, const char *text);
};

// The stand-alone defaults: print to standard output, pause reads one line of standard input
// (returning at its end), diagnostics to standard error, plain heap, no arguments.
const HostOps &standalone_host();

// A range of slices (0-based) or of voxel numbers; empty when last < first.
struct IndexRange {
  int first;
  int last;
  bool contains(int i) const { return i >= first && i <= last; }
  int count() const { return last >= first ? last - first + 1 : 0; }
};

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
  // Point to point: send_counts[q] bytes to every process q (the blocks concatenated in rank
  // order in send) and recv_counts[r] bytes from every process r (likewise into recv); the
  // entries for this process are 0, and each count equals its partner's.
  void (*exchange)(const void *send, const long long *send_counts, void *recv, const long long *recv_counts);
};

// Files being written under a temporary name, removed by run_interrupted (a result volume
// and its NIfTI twin are written side by side).
constexpr int PartialFileSlots = 4;

// The services one run uses and updates as it goes: the host's table, the run log, the files
// being written, the voxel loops' workers, progress and cancellation, and the process group
// with the shares of its processes. Reached through the run (Run::session); the functions of
// this header and of parallel/parallel.h are its only writers. Fields read by a signal
// handler (run_interrupted) are sig_atomic_t.
struct Session {
  explicit Session(const HostOps *ops) : host(ops ? ops : &standalone_host()) {}
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  const HostOps *host;  // never null

  // The run log: its descriptor (-1 while none is open) and path for messages, or the
  // caller's text that receives it instead of a file (null while none).
  volatile std::sig_atomic_t log_fd = -1;
  char log_path[PATH_MAX] = {};
  Text *log_text = nullptr;

  // The files being written under a temporary name.
  char partial_file[PartialFileSlots][PATH_MAX] = {};
  volatile std::sig_atomic_t partial_kept[PartialFileSlots] = {};

  // Voxel loops: worker threads (>= 1), the cancellation request and what the host said
  // stopped the run (empty: nothing said), the open progress step (null what: none).
  int workers = 1;
  std::atomic<bool> cancel{false};
  std::mutex cancel_mutex;
  char cancel_how[256] = {};
  const char *progress_what = nullptr;
  long progress_total = 0;
  std::atomic<long> progress_done{0};
  std::chrono::steady_clock::time_point progress_last;

  // The process group (null: a single process, and inside a RunAlone), the rank while a
  // process of a group runs alone, the text a rank > 0 keeps for rank 0 inside a loop, the
  // first stopping rank of the last agreement that raised, and the shares of every process
  // by rank (set in a group only).
  const ProcessOps *group = nullptr;
  int alone_rank = 0;
  bool keeping_text_for_rank0 = false;
  std::vector<char> text_for_rank0;
  int last_stopping = -1;
  std::vector<IndexRange> own_slices, held_slices, own_voxels, held_voxels;
};

// One analysis: the study's sizes, set once by the stage that owns each and read by every
// later stage, and the run's services. Made anew for every analysis (all sizes 0), so any
// number of runs may coexist in one process, each on its own thread. Stages take the run as
// `const Run &` when they only read it (the services stay usable: they update the session,
// never the sizes) and as `Run &` when they set a size.
struct Run {
  explicit Run(const HostOps *host = nullptr) : session(host) {}
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  int DimSPD = 0;         // response components per voxel (host argument 0)
  int NoSubject = 0;      // subjects (host argument 1)
  int NoCovariate = 0;    // design columns (host argument 2)
  int MaxTimePoint = 0;   // a subject has at most MaxTimePoint+1 images (host argument 3)
  int TotalImg = 0;       // images of the study, sum of TimeCount
  int VolDim1 = 0;        // middle axis of every volume (host argument 11)
  int VolDim2 = 0;        // fastest axis (host argument 12)
  int VolDim3 = 0;        // slowest axis (host argument 13)
  int NoVoxel = 0;        // VolDim1 * VolDim2 * VolDim3
  int NopointSurNew = 0;  // voxels inside the mask
  int NoParam = 0;        // NoCovariate * DimSPD
  int NoConstraint = 0;   // constraint rows in use
  int NopointSur = 0;     // voxels analysed in step 1

  mutable Session session;
};

// The host's table of the run.
inline const HostOps &host(const Run &run) { return *run.session.host; }
// Host argument index (0-based) as a double, and as text (release with host_free_text).
double host_scalar(const Run &run, int index);
char *host_text(const Run &run, int index);
void host_free_text(const Run &run, char *text);

// While it lives, the run's console and diagnostics go to `ops` instead (e.g. a table that
// keeps them back); the earlier table is restored when it goes.
class HostSwap {
 public:
  HostSwap(const Run &run, const HostOps *ops) : run_(run), saved_(run.session.host) {
    run.session.host = ops ? ops : &standalone_host();
  }
  HostSwap(const HostSwap &) = delete;
  HostSwap &operator=(const HostSwap &) = delete;
  ~HostSwap() { run_.session.host = saved_; }

 private:
  const Run &run_;
  const HostOps *saved_;
};

// printf-style console output through the host's print operation.
// Inside a worker of a voxel loop the text is held back (parallel/parallel.h).
void host_printf(const Run &run, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void host_pause(const Run &run);
// Hands a step's progress to the host's progress operation when there is one.
void host_progress(const Run &run, const char *what, long done, long total);
// printf-style diagnostic through the host's diagnostic operation (standard error when the
// host has none): the text is one or more whole lines. Formatted on the stack when it fits,
// so that the detail of a stop is shown when the heap is exhausted (longer text takes a heap
// block or, failing that, is cut).
void host_diagnostic(const Run &run, DiagnosticLevel level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The fixed text of a stop, held inside the stop itself so that a stop can be formed and
// thrown when the heap is exhausted. Longer messages are cut to Capacity - 1 bytes ending in
// "...". data() is the zero-terminated text.
struct StopText {
  static constexpr std::size_t Capacity = 4608;
  char text[Capacity];
  const char *data() const { return text; }
};

// How a run ended when it did not complete. Each front end turns a kind into its host's form
// in one table (exit status, error identifier, exception type); nothing looks at the text.
//   Usage: the call itself is malformed (options, argument count or kinds).
//   Input: an input file or argument is refused.
//   Output: an output cannot be created or written.
//   Memory: memory is exhausted.
//   Fatal: a fatal error of the analysis (a failed numeric step, a file the formats cannot
//     read, a constraint matrix that cannot be used).
//   Cancelled: the host asked the voxel loops to stop (request_cancel).
//   Interrupted: the host's interrupt (SIGINT, SIGTERM, KeyboardInterrupt) ended the run.
//   Internal: an exception that is no stop of the run (a fault of the program), caught by a
//     front end; never passed to stop_run.
enum class StopKind { Usage, Input, Output, Memory, Fatal, Cancelled, Interrupted, Internal };

// A stop of the run: thrown by stop_run and caught only by the host layer, which prints or
// raises it after the run's objects (the run log among them) are released by unwinding.
// kind: how the run ended. message: the fixed text of the stop, zero-terminated.
// numeric: the stop of a fatal numeric error or allocation failure (fatal_error) raised
// outside a worker, whose lines the first handler that holds the run shows
// (show_numeric_stop) before anything else.
struct RunStop {
  StopKind kind;
  StopText message;
  bool numeric = false;
};

// The lines of a fatal numeric error: "Numerical Recipes run-time error...", the message and
// "...now exiting to system..." as diagnostics, then the message on the console. For a stop
// with numeric set: shows them and clears the flag (so they show once).
void show_numeric_stop(const Run &run, RunStop &stop);

// Ends the run with a fatal numeric error or allocation failure (kind Fatal or Memory):
// inside a worker its lines are held back with the worker's text and the stop recorded;
// outside one, RunStop{kind, message, numeric = true} is thrown for the first handler that
// holds the run to show (show_numeric_stop). Takes no heap memory of its own.
[[noreturn]] void stop_numeric(StopKind kind, const char *message);

// Ends the run by throwing RunStop{kind, copy of message}. Nothing below the host layer exits
// the process or catches a RunStop. Takes no heap memory of its own.
[[noreturn]] void stop_run(StopKind kind, const char *message);

// An output that cannot be written: the formatted message goes to the console and the run log
// (when one is open) and the run stops with StopKind::Output. Formats into a fixed buffer
// (a longer message is cut), so it works when the heap is exhausted.
[[noreturn]] void stop_output(const Run &run, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Owner of a C stream: closes it when the owner goes (on every path, unwinding included).
// f() gives the stream; close() closes it early and returns fclose's result (0 when none).
class File {
 public:
  File() = default;
  explicit File(std::FILE *f) : f_(f) {}
  File(const char *path, const char *mode) : f_(std::fopen(path, mode)) {}
  File(File &&o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  File &operator=(File &&o) noexcept {
    if (this != &o) {
      close();
      f_ = o.f_;
      o.f_ = nullptr;
    }
    return *this;
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() { close(); }
  std::FILE *f() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  int close() {
    std::FILE *f = f_;
    f_ = nullptr;
    return f ? std::fclose(f) : 0;
  }

 private:
  std::FILE *f_ = nullptr;
};

// The run log. run_log_open creates the file anew (create_fresh_file: an earlier log or a link
// standing there is replaced, never written through); false when it cannot be created.
// run_log_line writes the formatted text followed by one newline; run_log_raw writes the
// text as it stands. Both do nothing while no log is open. Every call reaches the file
// before it returns (one write(2) per call, no buffering), so a run that ends in any way
// leaves every line written so far. Lines are formatted without the heap when they fit
// 2 KiB; longer ones take a heap block, or are cut to 2 KiB when the heap is exhausted.
// A write that fails closes the log, prints "Cannot write the run log <path>: <reason>"
// on the console and stops the run (StopKind::Output).
// run_log_close closes the log and stops the same way when the close reports an error;
// run_log_discard closes it ignoring errors (for unwinding).
bool run_log_open(const Run &run, const char *path);
// The run log kept as text instead of a file, for a host that hands the log to its caller:
// until run_log_close or run_log_discard every entry is appended to text (the same bytes a
// file would receive; text stays zero-terminated and is the caller's). Never stops: an
// entry that finds the heap exhausted is left out.
void run_log_open_text(const Run &run, Text &text);
void run_log_line(const Run &run, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void run_log_raw(const Run &run, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void run_log_close(const Run &run);
void run_log_discard(const Run &run) noexcept;
bool run_log_is_open(const Run &run);

// Keeps the run log open for its own lifetime: the destructor closes it, so a stop that
// unwinds out of the run leaves a complete log behind.
struct RunLogScope {
  explicit RunLogScope(const Run &run) : run_(run) {}
  RunLogScope(const RunLogScope &) = delete;
  RunLogScope &operator=(const RunLogScope &) = delete;
  ~RunLogScope() { run_log_discard(run_); }

 private:
  const Run &run_;
};

// A file being written under a temporary name, for run_interrupted: the name is copied into
// a fixed slot of PATH_MAX bytes (a longer name is not kept) until partial_file_clear(slot);
// partial_file_set returns the slot, -1 when the name was not kept. Called on the analysis's
// own thread.
int partial_file_set(const Run &run, const char *path);
void partial_file_clear(const Run &run, int slot);

// For a handler of SIGINT or SIGTERM, and async-signal-safe: writes the fixed line
// "INTERRUPTED: the run was stopped by <signal_name> before it completed." to the run log
// (when one is open) and removes the partial files (when any are kept). signal_name must be
// a string literal. The caller ends the process.
void run_interrupted(const Run &run, const char *signal_name);

// The same line for a run that a host cancelled (not from a signal handler): `how` names what
// stopped it ("SIGINT", "RuntimeError raised by the progress callback").
void run_log_interrupted(const Run &run, const char *how);

// A file of the output folder, never opened through a symbolic link planted there (the
// folder itself may be reached through one): a new, empty file at path, opened for writing
// with FD_CLOEXEC. A file or symbolic link standing at path (a file of an earlier run, one
// left by a killed run, a link to a file elsewhere, a hard link) is removed first, never
// opened; the file is then created with O_CREAT | O_EXCL | O_NOFOLLOW, so a link planted in
// between makes it fail (EEXIST) instead of being followed. -1 with errno set when it cannot
// be created: EISDIR when a directory stands there, EEXIST for a device, pipe or socket
// (left alone).
int create_fresh_file(const char *path);

// The process group of the run (parallel/parallel.h runs the voxel loops and collective
// operations over it); a run log is written by rank 0 alone.
// Installs the group (null: a single process).
void set_processes(const Run &run, const ProcessOps *ops);
int process_rank(const Run &run);
int process_count(const Run &run);
inline bool is_root_process(const Run &run) { return process_rank(run) == 0; }

// The installed group: null for a single process, and inside a RunAlone.
const ProcessOps *process_group(const Run &run);

// While a RunAlone lives, this process of a group runs as a single process: it owns and holds
// every slice and voxel, its voxel loops are plain parallel_voxels (no agreement, no halo
// rows) and every collective operation of parallel/ is a single process's. process_rank() still
// gives its rank (rank 0 alone writes the run log and the files); process_count() is 1. A stop
// inside raises on this process alone; the others learn of it at the group's next collective
// operation after the scope. Nothing changes for a single process. Not nested.
class RunAlone {
 public:
  explicit RunAlone(const Run &run);
  RunAlone(const RunAlone &) = delete;
  RunAlone &operator=(const RunAlone &) = delete;
  ~RunAlone();

 private:
  const Run &run_;
  const ProcessOps *group_;
};

}  // namespace torva

#endif

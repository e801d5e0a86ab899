// The session of a run: the host services the analysis uses, behind one small table of
// operations so that the same analysis code runs inside MATLAB/Octave (MEX module) and as a
// stand-alone program; the run log; stops; the run-wide values; and this process's place in
// a group of processes. Nothing below includes a host header: host/ fills the table.
//
// Library code must not use std::string, iostreams or any other facility whose storage
// is managed inside the shared C++ runtime: inside the MEX module the global allocation
// operators hand out host memory, and a block must be released by the side that took it.
// Use Text (text/text.h), std::vector or the index-range arrays instead.
//
// Stops: every stop of a run is a RunStop exception (below); only host/ catches it.
#ifndef TORVA_SESSION_SESSION_H
#define TORVA_SESSION_SESSION_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "text/text.h"

namespace torva {

// What a diagnostic line is: information about the run (Info), or a warning about the
// analysis or its data that the user should see (Warning).
enum class DiagnosticLevel { Info, Warning };

struct HostOps {
  void (*print)(const char *text);                // show text on the host console as is
  void (*pause)();                                // the host command "pause"
  double (*get_scalar)(int index);                // host argument index (0-based) as a double
  char *(*get_text)(int index);                   // host argument as text, zero-terminated,
                                                  // in a block from host_calloc; release with host_free
  void *(*host_malloc)(std::size_t bytes);        // host memory; null on failure
  void *(*host_calloc)(std::size_t count, std::size_t size);
  void (*host_free)(void *block);
  // Progress of a long step, called on the analysis's own thread: done = 0 opens the step
  // `what` of `total` voxel visits, 0 < done <= total redraws it (at most a few times a
  // second), done < 0 clears it. Null: no progress is shown.
  void (*progress)(const char *what, long done, long total);
  // A diagnostic: text that is not part of the fixed console text (the storage layout, the
  // counts of the optional corrections, the detail of a stop, warnings): one or more whole
  // lines, each ending in a newline. Called on the analysis's own thread (a worker's lines are
  // held back and handed on by the loop's calling thread). Null: standard error.
  void (*diagnostic)(DiagnosticLevel level, const char *text);
};

// Installs the host's table (null restores the stand-alone defaults: print to standard
// output, pause reads one line of standard input, plain heap).
void set_host(const HostOps *ops);
const HostOps &host();

// printf-style console output through the host's print operation.
void host_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void host_pause();
// Hands a step's progress to the host's progress operation when there is one.
void host_progress(const char *what, long done, long total);
// printf-style diagnostic through the host's diagnostic operation (standard error when the
// host has none): the text is one or more whole lines. Formatted on the stack when it fits,
// so that the detail of a stop is shown when the heap is exhausted (longer text takes a heap
// block or, failing that, is cut).
void host_diagnostic(DiagnosticLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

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
struct RunStop {
  StopKind kind;
  StopText message;
};

// Ends the run by throwing RunStop{kind, copy of message}. Nothing below the host layer exits
// the process or catches a RunStop. Takes no heap memory of its own.
[[noreturn]] void stop_run(StopKind kind, const char *message);

// An output that cannot be written: the formatted message goes to the console and the run log
// (when one is open) and the run stops with StopKind::Output. Formats into a fixed buffer
// (a longer message is cut), so it works when the heap is exhausted.
[[noreturn]] void stop_output(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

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
bool run_log_open(const char *path);
// The run log kept as text instead of a file, for a host that hands the log to its caller:
// until run_log_close or run_log_discard every entry is appended to text (the same bytes a
// file would receive; text stays zero-terminated and is the caller's). Never stops: an
// entry that finds the heap exhausted is left out.
void run_log_open_text(Text &text);
void run_log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void run_log_raw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void run_log_close();
void run_log_discard() noexcept;
bool run_log_is_open();

// Keeps the run log open for its own lifetime: the destructor closes it, so a stop that
// unwinds out of the run leaves a complete log behind.
struct RunLogScope {
  RunLogScope() = default;
  RunLogScope(const RunLogScope &) = delete;
  RunLogScope &operator=(const RunLogScope &) = delete;
  ~RunLogScope() { run_log_discard(); }
};

// Files being written under a temporary name, removed by run_interrupted (a result volume
// and its NIfTI twin are written side by side). Each name is copied into a fixed slot of
// PATH_MAX bytes (a longer name is not kept) until partial_file_clear(slot); partial_file_set
// returns the slot, -1 when the name was not kept. Called on the analysis's own thread.
constexpr int PartialFileSlots = 4;
int partial_file_set(const char *path);
void partial_file_clear(int slot);

// For a handler of SIGINT or SIGTERM, and async-signal-safe: writes the fixed line
// "INTERRUPTED: the run was stopped by <signal_name> before it completed." to the run log
// (when one is open) and removes the partial files (when any are kept). signal_name must be
// a string literal. The caller ends the process.
void run_interrupted(const char *signal_name);

// The same line for a run that a host cancelled (not from a signal handler): `how` names what
// stopped it ("SIGINT", "RuntimeError raised by the progress callback").
void run_log_interrupted(const char *how);

// A file of the output folder, never opened through a symbolic link planted there (the
// folder itself may be reached through one): a new, empty file at path, opened for writing
// with FD_CLOEXEC. A file or symbolic link standing at path (a file of an earlier run, one
// left by a killed run, a link to a file elsewhere, a hard link) is removed first, never
// opened; the file is then created with O_CREAT | O_EXCL | O_NOFOLLOW, so a link planted in
// between makes it fail (EEXIST) instead of being followed. -1 with errno set when it cannot
// be created: EISDIR when a directory stands there, EEXIST for a device, pipe or socket
// (left alone).
int create_fresh_file(const char *path);

// Run-wide values: set once per run by the stage that owns each, read by every later stage.
// They are process-wide, so two runs must never overlap in one process.
extern int DimSPD;         // response components per voxel (host argument 0)
extern int NoSubject;      // subjects (host argument 1)
extern int NoCovariate;    // design columns (host argument 2)
extern int MaxTimePoint;   // a subject has at most MaxTimePoint+1 images (host argument 3)
extern int TotalImg;       // images of the study, sum of TimeCount
extern int VolDim1;        // middle axis of every volume (host argument 11)
extern int VolDim2;        // fastest axis (host argument 12)
extern int VolDim3;        // slowest axis (host argument 13)
extern int NoVoxel;        // VolDim1 * VolDim2 * VolDim3
extern int NopointSurNew;  // voxels inside the mask
extern int NoParam;        // NoCovariate * DimSPD
extern int NoConstraint;   // constraint rows in use
extern int NopointSur;     // voxels analysed in step 1

// Sets every value above to 0 (start of a run).
void reset_runwide();

// The process group of the run (parallel/parallel.h runs the voxel loops and collective
// operations over it); a run log is written by rank 0 alone.
//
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

// Installs the group (null: a single process).
void set_processes(const ProcessOps *ops);
int process_rank();
int process_count();
inline bool is_root_process() { return process_rank() == 0; }

// The installed group: null for a single process, and inside a RunAlone.
const ProcessOps *process_group();

// While a RunAlone lives, this process of a group runs as a single process: it owns and holds
// every slice and voxel, its voxel loops are plain parallel_voxels (no agreement, no halo
// rows) and every collective operation of parallel/ is a single process's. process_rank() still
// gives its rank (rank 0 alone writes the run log and the files); process_count() is 1. A stop
// inside raises on this process alone; the others learn of it at the group's next collective
// operation after the scope. Nothing changes for a single process. Not nested.
class RunAlone {
 public:
  RunAlone();
  RunAlone(const RunAlone &) = delete;
  RunAlone &operator=(const RunAlone &) = delete;
  ~RunAlone();

 private:
  const ProcessOps *group_;
};

}  // namespace torva

#endif

// The MPI front end: `mpirun -np K torva-mpi` with the options and fourteen arguments of
// `torva`. Every rank runs the analysis on its slab of the grid (parallel/parallel.h): it reads
// and holds only its slices and the one beside each end; rank 0 alone prints, writes the run
// log and the result files, so the outputs are byte for byte those of one `torva` process.
#include <mpi.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <unistd.h>

#include "driver/driver.h"
#include "frontend/frontend.h"

// The host memory of the allocation operators (frontend_alloc): the C heap.
void *torva::frontend::host_block(std::size_t bytes) { return std::malloc(bytes); }
void torva::frontend::host_release(void *block) { std::free(block); }

namespace {

using torva::frontend::argument_number;
using torva::frontend::argument_text;
using torva::frontend::command_line_host;
using torva::frontend::install_interrupt_handlers;
using torva::frontend::read_command_line;
using torva::frontend::usage_arguments;

[[noreturn]] void out_of_memory() {
  std::fprintf(stderr, "bad allocation\n");
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::abort();  // not reached: MPI_Abort ends the job
}

// The console of a rank other than 0 (the context of its host operations): text only inside
// its share of a voxel loop of its run, held for rank 0; no pause (standard input belongs to
// rank 0).
struct RankConsole {
  const torva::Run *run = nullptr;
};
void rank_print(void *context, const char *text) {
  const torva::Run &run = *static_cast<RankConsole *>(context)->run;
  if (torva::process_text_held(run)) torva::hold_process_text(run, text);
}
void rank_pause(void *) {}

// Collective operations over MPI_COMM_WORLD. Byte counts may exceed an int: blocks go in
// pieces of at most 1 GiB.
constexpr long long Piece = 1LL << 30;

void bytes_from(char *data, long long bytes, int root) {
  for (long long at = 0; at < bytes; at += Piece) {
    const long long n = bytes - at < Piece ? bytes - at : Piece;
    MPI_Bcast(data + at, static_cast<int>(n), MPI_BYTE, root, MPI_COMM_WORLD);
  }
}

void gather_all_counts(long long mine, long long *all) {
  MPI_Allgather(&mine, 1, MPI_LONG_LONG, all, 1, MPI_LONG_LONG, MPI_COMM_WORLD);
}

void gather_all_bytes(const void *mine, void *all, const long long *counts) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  char *out = static_cast<char *>(all);
  for (int r = 0; r < size; ++r) {
    if (r == rank && counts[r] > 0) std::memmove(out, mine, static_cast<std::size_t>(counts[r]));
    bytes_from(out, counts[r], r);
    out += counts[r];
  }
}

void broadcast(void *data, long long bytes, int root) { bytes_from(static_cast<char *>(data), bytes, root); }

// Every block in pieces of at most 1 GiB, all posted at once and then awaited; messages
// between two ranks arrive in the order they were sent, so the pieces pair up.
void exchange(const void *send, const long long *send_counts, void *recv, const long long *recv_counts) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  std::vector<MPI_Request> requests;
  const char *out = static_cast<const char *>(send);
  char *in = static_cast<char *>(recv);
  for (int r = 0; r < size; ++r) {
    for (long long at = 0; at < recv_counts[r]; at += Piece) {
      const long long n = recv_counts[r] - at < Piece ? recv_counts[r] - at : Piece;
      requests.emplace_back();
      MPI_Irecv(in + at, static_cast<int>(n), MPI_BYTE, r, 0, MPI_COMM_WORLD, &requests.back());
    }
    in += recv_counts[r];
  }
  for (int r = 0; r < size; ++r) {
    for (long long at = 0; at < send_counts[r]; at += Piece) {
      const long long n = send_counts[r] - at < Piece ? send_counts[r] - at : Piece;
      requests.emplace_back();
      MPI_Isend(out + at, static_cast<int>(n), MPI_BYTE, r, 0, MPI_COMM_WORLD, &requests.back());
    }
    out += send_counts[r];
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: mpirun -np K torva-mpi [options] DimSPD NoSubject NoCovariate MaxTimePoint TIMEFILE\n"
               "             DESIGNFILE MASK IMAGELIST NCONSTRAINT CONSTRAINTFILE OUTDIR VolDim1 VolDim2 VolDim3\n\n"
               "The analysis of torva shared between K processes; the outputs are those of one torva process.\n\n");
  usage_arguments(to);
}

// The text of a number that reads back as the same double (the shortest of 15 to 17 digits).
void number_text(torva::Text &t, double v) {
  for (int digits = 15; digits <= 17; ++digits) {
    torva::text_printf(t, "%.*g", digits, v);
    if (std::strtod(t.data(), nullptr) == v) return;
  }
}

// Item i of what decides a run, as this rank read it: options 0..option_count()-1 (their
// values), then the fourteen arguments (numbers as read, texts as given). name receives how
// the item is called on the command line.
void decisive_item(const torva::RunOptions &options, std::size_t i, torva::Text &name, torva::Text &value) {
  if (i < torva::option_count()) {
    const torva::OptionInfo &o = torva::option_at(i);
    torva::text_printf(name, "--%s", o.name);
    if (o.env) torva::text_appendf(name, " (or %s)", o.env);
    switch (o.kind) {
      case torva::OptionKind::Int:
        torva::text_printf(value, "%d", options.*o.int_field);
        break;
      case torva::OptionKind::Bool:
        torva::text_printf(value, "%s", options.*o.bool_field ? "on" : "off");
        break;
      case torva::OptionKind::Number:
        number_text(value, options.*o.number_field);
        break;
      case torva::OptionKind::Choice: {
        // The choice's own name: the index-th of the '|'-separated choices.
        const char *c = o.choices;
        for (int k = options.*o.int_field; k > 0 && std::strchr(c, '|'); --k) c = std::strchr(c, '|') + 1;
        const char *end = std::strchr(c, '|');
        torva::text_printf(value, "%.*s", static_cast<int>(end ? end - c : static_cast<long>(std::strlen(c))), c);
        break;
      }
    }
    return;
  }
  const int a = static_cast<int>(i - torva::option_count());
  torva::text_printf(name, "argument %d (%s)", a + 1, torva::host_argument_name(a));
  if (torva::host_argument_is_text(a))
    torva::text_printf(value, "%s", argument_text(a));
  else
    number_text(value, argument_number(a));
}

// FNV-1a, 64 bits: a digest of one item's text.
unsigned long long digest(const torva::Text &t) {
  unsigned long long h = 14695981039346656037ULL;
  for (const char *c = t.data(); *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
  return h;
}

// Rank 0's options and fourteen arguments decide the run. Before anything else every rank
// gathers from every other the outcome of reading its command line (parsed: -1, else the
// status it would exit with) and a digest of each option and argument as it read them. When
// rank 0 could not go on, every rank ends with its status (rank 0 has said why). When another
// rank read something else, or could not read its command line, rank 0 names the first such
// rank and the first item that differs, with both values, and every rank ends with status 2.
// Returns -1 when every rank may start the run, else the status this rank ends with.
int agree_command_line(int parsed, const torva::RunOptions &options, int rank, int size) {
  const std::size_t items = torva::option_count() + torva::NoHostArgument;
  std::vector<unsigned long long> mine(items + 1, 0), all((items + 1) * static_cast<std::size_t>(size), 0);
  mine[0] = static_cast<unsigned long long>(static_cast<long long>(parsed));
  torva::Text name, value;
  if (parsed < 0)
    for (std::size_t i = 0; i < items; ++i) {
      decisive_item(options, i, name, value);
      mine[i + 1] = digest(value);
    }
  MPI_Allgather(mine.data(), static_cast<int>(items + 1), MPI_UNSIGNED_LONG_LONG, all.data(),
                static_cast<int>(items + 1), MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  const long long root_status = static_cast<long long>(all[0]);
  if (root_status >= 0) return static_cast<int>(root_status);
  // The first rank, and its first item, that differs from rank 0 (item -1: its command line).
  int other = -1;
  long long item = -1;
  for (int r = 1; r < size && other < 0; ++r) {
    const unsigned long long *row = all.data() + static_cast<std::size_t>(r) * (items + 1);
    if (row[0] != all[0]) {
      other = r;
    } else {
      for (std::size_t i = 0; i < items && other < 0; ++i)
        if (row[i + 1] != all[i + 1]) {
          other = r;
          item = static_cast<long long>(i);
        }
    }
  }
  if (other < 0) return -1;

  // The differing rank sends its text (its value, or why it could not read its command line).
  torva::Text theirs;
  if (rank == other) {
    if (item >= 0)
      decisive_item(options, static_cast<std::size_t>(item), name, theirs);
    else
      theirs = torva::frontend::command_line_problem();
    if (theirs.empty()) torva::text_printf(theirs, "?");
  }
  long long length = rank == other ? static_cast<long long>(std::strlen(theirs.data())) + 1 : 0;
  MPI_Bcast(&length, 1, MPI_LONG_LONG, other, MPI_COMM_WORLD);
  theirs.resize(static_cast<std::size_t>(length));
  bytes_from(theirs.data(), length, other);
  if (rank == 0) {
    if (item >= 0) {
      decisive_item(options, static_cast<std::size_t>(item), name, value);
      std::fprintf(stderr,
                   "torva-mpi: rank %d was started with another %s than rank 0 (\"%s\"; rank 0: \"%s\"); every "
                   "rank must be started with rank 0's options and arguments\n",
                   other, name.data(), theirs.data(), value.data());
    } else {
      std::fprintf(stderr,
                   "torva-mpi: rank %d cannot use its command line (%s), unlike rank 0; every rank must be "
                   "started with rank 0's options and arguments\n",
                   other, theirs.data());
    }
  }
  return 2;
}

// The front end proper, after MPI_Init, with the job's collective operations; returns the exit
// status of this rank.
int run_rank(int argc, char **argv, const torva::ProcessOps &group) {
  const int rank = group.rank, size = group.size;
  torva::RunOptions options;
  const int parsed = read_command_line(argc, argv, options, usage);
  const int status = agree_command_line(parsed, options, rank, size);
  if (status >= 0) return status;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Ranks other than 0 print only what rank 0 gathers, and show no progress (their context is
  // their console; the argument and diagnostic operations read none).
  torva::frontend::ProgressLine line;
  RankConsole console;
  torva::HostOps ops = command_line_host(options, out_of_memory, line);
  if (rank != 0) {
    ops.context = &console;
    ops.print = rank_print;
    ops.pause = rank_pause;
    ops.progress = nullptr;
  }
  torva::Run run(&ops);
  console.run = &run;
  torva::set_processes(run, &group);
  // An interrupt (mpirun passes on Ctrl-C as SIGINT or SIGTERM) ends each rank at once; rank
  // 0's run log gains its interrupted line and its partial result file is removed.
  const torva::frontend::InterruptScope interrupts(run);
  install_interrupt_handlers();

  // A stop on any rank is agreed by all (at the end of the loop it happened in, or here):
  // every rank ends with the first stop's status; rank 0 says what stopped another rank.
  // An exception that is no stop (a fault of the program) is said on standard error and agreed
  // like a stop, so that no rank ends through std::terminate.
  torva::LoopEnd kind = torva::LoopEnd::none;
  torva::RunStop stop{torva::StopKind::Fatal, torva::StopText{}};
  try {
    torva::run_analysis(run, options);
    torva::agree_stop(run, torva::LoopEnd::none, nullptr);
    std::fflush(stdout);
    return 0;
  } catch (torva::RunStop &s) {
    torva::show_numeric_stop(run, s);
    kind = torva::LoopEnd::run;
    stop = s;
  } catch (const std::bad_alloc &) {
    kind = torva::LoopEnd::memory;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "torva: unexpected error: %s\n", e.what());
    kind = torva::LoopEnd::other;
  } catch (...) {
    std::fprintf(stderr, "torva: unexpected error\n");
    kind = torva::LoopEnd::other;
  }
  // Not yet agreed: a stop outside the voxel loops, or on rank 0's outputs.
  if (torva::last_stopping_rank(run) < 0) {
    try {
      torva::agree_stop(run, kind, &stop);
    } catch (torva::RunStop &s) {
      torva::show_numeric_stop(run, s);
      kind = torva::LoopEnd::run;
      stop = s;
    } catch (const std::bad_alloc &) {
      kind = torva::LoopEnd::memory;
    }
  }
  std::fflush(stdout);
  if (rank == 0 && kind == torva::LoopEnd::memory) std::fprintf(stderr, "torva: bad allocation\n");
  if (rank == 0 && kind == torva::LoopEnd::run && torva::last_stopping_rank(run) > 0 && stop.message.data()[0] != '\0')
    std::fprintf(stderr, "torva: rank %d: %s\n", torva::last_stopping_rank(run), stop.message.data());
  return torva::frontend::exit_status(kind == torva::LoopEnd::run      ? stop.kind
                                      : kind == torva::LoopEnd::memory ? torva::StopKind::Memory
                                                                       : torva::StopKind::Internal);
}

}  // namespace

int main(int argc, char **argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // Diagnostics on standard error come from rank 0 only (every rank runs the serial parts).
  if (rank != 0 && !std::freopen("/dev/null", "w", stderr)) return 1;
  const torva::ProcessOps group{rank, size, gather_all_counts, gather_all_bytes, broadcast, exchange};
  const int status = run_rank(argc, argv, group);
  // The run is over on every rank (its end or stop agreed): when mpirun ends the job after a
  // failing rank, the others now end quietly (no "interrupted" line for a run that finished).
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  MPI_Finalize();
  return status;
}

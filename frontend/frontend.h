// The front-end library: what the stand-alone program (torva), torva-mpi, the MEX module and
// the Python module share above the analysis. The option table by which every host reads the
// run options (RunOptions, driver/options.h), the outcome of a run in each host's form (one
// table over torva::StopKind: exit statuses, MEX error identifiers, Python exception types),
// the command line of the stand-alone programs (options, the fourteen arguments, `torva
// table`, the usage text), their host operations with the progress line, and their SIGINT and
// SIGTERM handling. Scripts match the statuses and identifiers: they do not change.
//
// The global allocation operators of the host builds are the separate object library
// frontend_alloc (alloc_ops.cpp), linked only by the front ends that want them: a front end
// that links it defines host_block and host_release (below).
//
// Process-wide state of this library, each item single in a process by nature: the command
// line's arguments (a process has one command line) and the run the interrupt handlers serve
// (signals are delivered to the process). Everything of one run (its progress line among
// them) lives in the front end's state for that run, reached through its HostOps context. The
// outcome table holds no state: the Python module uses it alone.
#ifndef TORVA_FRONTEND_FRONTEND_H
#define TORVA_FRONTEND_FRONTEND_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>

#include "driver/driver.h"

namespace torva {

// ---- The option table ----------------------------------------------------------------------

enum class OptionKind { Int, Bool, Choice, Number };

// One row of the option table. Exactly one of the field pointers is set: int_field for Int
// and Choice (a Choice stores the 0-based position of the value in `choices`), bool_field
// for Bool, number_field for Number.
struct OptionInfo {
  const char *name;       // "threads": --threads on the command line, 'Threads' in MEX
  OptionKind kind;
  const char *value_name; // placeholder in the help text ("N")
  const char *help;       // one line
  const char *choices;    // Choice: the accepted values separated by '|'; otherwise null
  double min, max;        // Int and Number: accepted range, inclusive
  const char *env;        // environment variable giving the default, or null
  int RunOptions::*int_field;
  bool RunOptions::*bool_field;
  double RunOptions::*number_field;
};

// The option table.
std::size_t option_count();
const OptionInfo &option_at(std::size_t i);

// The row of the named option; null when there is none. ignore_case: letters match in any
// case (the MEX module's name-value pairs).
const OptionInfo *find_option(const char *name, bool ignore_case);

// Sets the option from text: Int a whole decimal number in range; Number a finite decimal
// number in range; Bool one of true/false/yes/no/on/off/1/0; Choice one of the choices (any
// case). false, with a one-line reason in error (naming `source`, e.g. "--threads" or
// "TORVA_NUM_THREADS"), when the value is not accepted; the option is then unchanged.
bool set_option_text(RunOptions &options, const OptionInfo &option, const char *value,
                     const char *source, Text &error);

// Sets the option from a number (the MEX module's numeric and logical values): Int and
// Choice need a whole number (a Choice counts from 1), Bool 0 or 1, Number any finite value,
// each in range. Same refusal as set_option_text.
bool set_option_number(RunOptions &options, const OptionInfo &option, double value,
                       const char *source, Text &error);

// Defaults from the environment: every option with an env variable that is set (and not
// empty) takes its value through set_option_text. false at the first bad value.
bool options_from_environment(RunOptions &options, Text &error);

// The command line's options: argv[1..argc-1] from the first; options come before the
// fourteen arguments as "--name value" or "--name=value"; a Bool also as "--name" alone and
// "--no-name"; "--" ends the options. *first_argument is set to the index of the first
// argument that is not an option. false, with the reason in error, for an unknown option,
// a missing or bad value.
bool options_from_command_line(int argc, char **argv, RunOptions &options, int *first_argument,
                               Text &error);

// The help text of the option table: one line per option, "  --name VALUE  help" (the help
// on a line of its own below a flag longer than 17 characters).
void options_help(Text &out);

namespace frontend {

// ---- Outcomes ------------------------------------------------------------------------------

// The exit status of torva and torva-mpi for a run that ended with kind. An interrupt ends
// the process with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM), as a shell
// reports a process a signal ended. Async-signal-safe.
constexpr int exit_status(StopKind kind, int signal_number = 0) {
  switch (kind) {
    case StopKind::Usage:
      return 2;
    case StopKind::Input:
    case StopKind::Output:
    case StopKind::Memory:
    case StopKind::Fatal:
    case StopKind::Cancelled:
    case StopKind::Internal:
      return 1;
    case StopKind::Interrupted:
      return 128 + signal_number;
  }
  return 1;
}

// The error identifier the MEX module raises for a run that ended with kind.
constexpr const char *mex_error_id(StopKind kind) {
  switch (kind) {
    case StopKind::Usage:
      return "TORVA:usage";
    case StopKind::Input:
      return "TORVA:input";
    case StopKind::Output:
      return "TORVA:output";
    case StopKind::Memory:
      return "TORVA:memory";
    case StopKind::Fatal:
      return "TORVA:fatal";
    case StopKind::Cancelled:
    case StopKind::Interrupted:
      return "TORVA:cancelled";
    case StopKind::Internal:
      return "TORVA:internal";
  }
  return "TORVA:internal";
}

// The name of the built-in Python exception the Python module raises (with the stop's
// message) for a run that ended with kind.
constexpr const char *python_exception(StopKind kind) {
  switch (kind) {
    case StopKind::Usage:
    case StopKind::Input:
    case StopKind::Fatal:
      return "ValueError";
    case StopKind::Output:
      return "OSError";
    case StopKind::Memory:
      return "MemoryError";
    case StopKind::Cancelled:
    case StopKind::Interrupted:
      return "KeyboardInterrupt";
    case StopKind::Internal:
      return "RuntimeError";
  }
  return "RuntimeError";
}

// Runs body() for a stand-alone program and gives its exit status: 0 when it returns, the
// status of the stop's kind for a RunStop (its message is on the console already; a fatal
// numeric error's lines are shown first on run's console, show_numeric_stop), 1 after
// "torva: bad allocation" on standard error for exhausted memory, and 1 after "torva:
// unexpected error: <what>" (or "torva: unexpected error") for any other exception, so that
// no exception ends the process through std::terminate. Standard output is flushed first.
// run: the run that body serves.
template <typename Body>
int standalone_outcome(const Run &run, const Body &body) {
  StopKind kind;
  try {
    body();
    std::fflush(stdout);
    return 0;
  } catch (RunStop &stop) {
    show_numeric_stop(run, stop);
    std::fflush(stdout);
    return exit_status(stop.kind);
  } catch (const std::bad_alloc &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: %s\n", e.what());
    kind = StopKind::Memory;
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: unexpected error: %s\n", e.what());
    kind = StopKind::Internal;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: unexpected error\n");
    kind = StopKind::Internal;
  }
  return exit_status(kind);
}

// ---- The progress line ---------------------------------------------------------------------

// The progress line of one run: when the step on show began, and whether a line of it stands
// on standard error now.
struct ProgressLine {
  std::chrono::steady_clock::time_point start;
  bool shown = false;
};

// The progress operation of a host build (what HostOps::progress does with the run's line):
// one line on standard error per step ("step 1: 1200/20310 voxels, 950 voxels/s, about 20 s
// left"), redrawn in place with a carriage return and cleared at the end of the step.
// Standard output and the run log never see it.
void progress_line(ProgressLine &line, const char *what, long done, long total);

// The stand-alone console while the run's progress line may stand: the line is cleared first
// (on standard error), so that console text starts on a clean line; the next redraw brings it
// back.
void print_beside_progress(ProgressLine &line, const char *text);

// ---- The command line of the stand-alone programs (torva, torva-mpi) ------------------------

// Reads the options (environment defaults, then `--name value` before the arguments) and the
// fourteen arguments: numbers checked here, texts handed to the analysis through the host
// operations of command_line_host. Returns -1 when the run can go on, else the exit status: 0
// after --help (usage on standard output), 2 after a message on standard error for a bad
// option, a wrong number of arguments or a number position that does not hold a finite
// number. usage(to) writes the program's usage text (ending with usage_arguments).
int read_command_line(int argc, char **argv, RunOptions &options, void (*usage)(std::FILE *));

// `torva table [options] TABLE MASK OUTDIR` (argv[1] is "table"): the study from one table, a
// model and a test (table/table.h), written to OUTDIR/study/ in the fourteen-argument layouts
// with OUTDIR/study/command.txt; its fourteen arguments become the command line's. Returns -1
// when the run can go on, else the exit status: 0 after --help, 2 after a usage error, the
// status of the stop's kind after a refusal (nothing written to OUTDIR then).
int read_table_command(int argc, char **argv, RunOptions &options);

// The arguments, the options and -h of the usage text, after the program's own lines.
void usage_arguments(std::FILE *to);

// Why read_command_line did not go on: its message without the program's name, or "--help";
// empty when it went on.
const Text &command_line_problem();

// The fourteen arguments read by read_command_line or read_table_command: argument index
// (0-based) as given (a text position) and as a number (a number position).
const char *argument_text(int index);
double argument_number(int index);

// The host operations of a command-line front end for one run: the defaults (console on
// standard output, "pause" reads one line of standard input) with the arguments taken from
// the command line, and the progress line `line` on standard error when it is a terminal or
// when asked for; never with --quiet. The context is &line (the argument operations read the
// process's command line and ignore it); line must outlive the run. out_of_memory ends the
// process when an argument's text cannot be copied.
HostOps command_line_host(const RunOptions &options, void (*out_of_memory)(), ProgressLine &line);

// ---- Interrupts ----------------------------------------------------------------------------

// SIGINT and SIGTERM end the process at once: the run the handlers serve (InterruptScope)
// gains its interrupted line in the run log and loses the result file being written
// (run_interrupted), "torva: interrupted by SIGINT" (or SIGTERM) goes to standard error, and
// the process exits with the status of an interrupt (130, 143). A signal ignored by the
// parent (a background job's SIGINT) stays ignored.
void install_interrupt_handlers();

// While it lives, the interrupt handlers serve run (outside every scope they serve none);
// the run the handlers served before is restored when it goes. The run must outlive it.
class InterruptScope {
 public:
  explicit InterruptScope(const Run &run);
  InterruptScope(const InterruptScope &) = delete;
  InterruptScope &operator=(const InterruptScope &) = delete;
  ~InterruptScope();

 private:
  const Run *saved_;
};

// ---- Host memory (frontend_alloc) ----------------------------------------------------------

// Defined by each front end that links frontend_alloc: host_block gives `bytes` of host
// memory (null on failure), host_release returns a block of host_block. The operators ask
// for at least one byte, throw std::bad_alloc reporting "bad allocation" when the host has no
// memory, and never release null. (Over-aligned forms keep the C++ runtime's own operators.)
void *host_block(std::size_t bytes);
void host_release(void *block);

}  // namespace frontend
}  // namespace torva

#endif

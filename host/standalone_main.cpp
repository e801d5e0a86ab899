// The stand-alone front end: `torva` with the fourteen host arguments on the command line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "driver/driver.h"

namespace {

void *host_block(std::size_t bytes) { return std::malloc(bytes); }
void host_release(void *block) { std::free(block); }

char **Argv = nullptr;  // the fourteen arguments, argv[1..14]
double Scalars[torva::NoHostArgument];

double standalone_scalar(int index) { return Scalars[index]; }

char *standalone_text(int index) {
  const char *arg = Argv[index];
  const std::size_t n = std::strlen(arg);
  char *text = static_cast<char *>(std::calloc(n + 1, 1));
  if (!text) {
    std::fprintf(stderr, "bad allocation\n");
    std::exit(1);
  }
  std::memcpy(text, arg, n);
  return text;
}

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: torva DimSPD NoSubject NoCovariate MaxTimePoint TIMEFILE DESIGNFILE MASK IMAGELIST\n"
               "             NCONSTRAINT CONSTRAINTFILE OUTDIR VolDim1 VolDim2 VolDim3\n\n"
               "Runs one whole analysis of a longitudinal imaging study: a voxel-wise estimating-equation\n"
               "fit with robust covariance and Wald test, then six scales of adaptive weighted estimation.\n"
               "Results are written to OUTDIR as float32 volumes, OutputFilenames.txt and TORVA_run_log.txt.\n\n"
               "Arguments, in this order (numbers are truncated toward zero):\n");
  for (int i = 0; i < torva::NoHostArgument; ++i)
    std::fprintf(to, "  %-15s %s\n", torva::host_argument_name(i), torva::host_argument_description(i));
  std::fprintf(to, "\nOptions, before the arguments (--name VALUE or --name=VALUE):\n");
  torva::Text help;
  torva::options_help(help);
  if (!help.empty()) std::fputs(help.data(), to);
  std::fprintf(to, "  %-17s %s\n", "-h, --help", "show this text and exit.");
}

// SIGINT and SIGTERM end the run at once: the run log gains its interrupted line, the
// result file being written is removed, and the process exits with 128 + the signal
// number (130, 143). Only async-signal-safe calls.
extern "C" void on_interrupt(int signal_number) {
  const bool term = signal_number == SIGTERM;
  torva::run_interrupted(term ? "SIGTERM" : "SIGINT");
  static const char int_text[] = "\ntorva: interrupted by SIGINT\n";
  static const char term_text[] = "\ntorva: interrupted by SIGTERM\n";
  const ssize_t ignored = term ? write(STDERR_FILENO, term_text, sizeof term_text - 1)
                               : write(STDERR_FILENO, int_text, sizeof int_text - 1);
  (void)ignored;
  _exit(128 + signal_number);
}

void install_interrupt_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_interrupt;
  sigfillset(&action.sa_mask);  // one handler at a time
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous;
    // A signal ignored by the parent (a background job's SIGINT) stays ignored.
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

#include "host/alloc_ops.inc"
#include "host/progress_line.inc"

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  // Options: the environment gives defaults, the command line overrides them.
  torva::RunOptions options;
  int first = 1;
  {
    torva::Text error;
    if (!torva::options_from_environment(options, error) ||
        !torva::options_from_command_line(argc, argv, options, &first, error)) {
      std::fprintf(stderr, "torva: %s\n", error.data());
      return 2;
    }
  }
  if (argc - first != torva::NoHostArgument) {
    std::fprintf(stderr, "torva: expected %d arguments, got %d\n\n", torva::NoHostArgument, argc - first);
    usage(stderr);
    return 2;
  }
  Argv = argv + first;
  // Progress lines reach a pipe or a log file as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 0; i < torva::NoHostArgument; ++i) {
    if (torva::host_argument_is_text(i)) continue;
    const char *arg = Argv[i];
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(arg, &end);
    if (end == arg || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
      std::fprintf(stderr, "torva: argument %d (%s) must be a number, got \"%s\"\n", i + 1,
                   torva::host_argument_name(i), arg);
      return 2;
    }
    Scalars[i] = value;
  }

  // The stand-alone defaults (console on standard output, "pause" reads one line of standard
  // input), with the arguments taken from the command line. A stop unwinds out of the run
  // (closing the run log and releasing every array) and ends the process with its status.
  static torva::HostOps Ops = torva::host();
  Ops.get_scalar = standalone_scalar;
  Ops.get_text = standalone_text;
  // The progress line: on a terminal, or when asked for; never with --quiet.
  if (!options.quiet && (options.progress || isatty(STDERR_FILENO))) {
    Ops.progress = progress_line;
    Ops.print = print_beside_progress;
  }
  torva::set_host(&Ops);
  install_interrupt_handlers();
  try {
    torva::run_analysis(options);
  } catch (const torva::RunStop &stop) {
    std::fflush(stdout);
    return stop.status;
  } catch (const std::bad_alloc &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "torva: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}

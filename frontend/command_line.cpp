// The command line of the stand-alone front ends (torva, torva-mpi): options (environment
// defaults, then `--name value` before the arguments) and the fourteen arguments, numbers
// checked here, texts handed to the analysis through the host operations.
#include "frontend/frontend.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/arguments.h"

namespace torva {
namespace frontend {

namespace {

// Process-wide, as the command line is: the fourteen arguments (as given, and the numbers
// as read), why read_command_line did not go on, and how the process ends when an
// argument's text cannot be copied.
char **Argv = nullptr;
double Scalars[NoHostArgument];
Text CommandLineProblem;
void (*OutOfMemory)() = nullptr;

double standalone_scalar(void *, int index) { return Scalars[index]; }

char *standalone_text(void *, int index) {
  const char *arg = Argv[index];
  const std::size_t n = std::strlen(arg);
  char *text = static_cast<char *>(std::calloc(n + 1, 1));
  if (!text) {
    if (OutOfMemory) OutOfMemory();
    std::abort();  // not reached: out_of_memory ends the process
  }
  std::memcpy(text, arg, n);
  return text;
}

// The progress line of the run whose context is its ProgressLine.
void line_progress(void *context, const char *what, long done, long total) {
  progress_line(*static_cast<ProgressLine *>(context), what, done, total);
}
void line_print(void *context, const char *text) { print_beside_progress(*static_cast<ProgressLine *>(context), text); }

}  // namespace

void use_arguments(char **texts, const double *numbers) {
  Argv = texts;
  for (int k = 0; k < NoHostArgument; ++k) Scalars[k] = numbers[k];
}

const Text &command_line_problem() { return CommandLineProblem; }

const char *argument_text(int index) { return Argv[index]; }

double argument_number(int index) { return Scalars[index]; }

void usage_arguments(std::FILE *to) {
  std::fprintf(to, "Arguments, in this order (numbers are truncated toward zero):\n");
  for (int i = 0; i < NoHostArgument; ++i)
    std::fprintf(to, "  %-15s %s\n", host_argument_name(i), host_argument_description(i));
  std::fprintf(to, "\nOptions, before the arguments (--name VALUE or --name=VALUE):\n");
  Text help;
  options_help(help);
  if (!help.empty()) std::fputs(help.data(), to);
  std::fprintf(to, "  %-17s %s\n", "-h, --help", "show this text and exit.");
}

int read_command_line(int argc, char **argv, RunOptions &options, void (*usage)(std::FILE *)) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    text_printf(CommandLineProblem, "%s", argv[1]);
    usage(stdout);
    return 0;
  }
  // The environment gives defaults, the command line overrides them.
  int first = 1;
  {
    Text error;
    if (!options_from_environment(options, error) ||
        !options_from_command_line(argc, argv, options, &first, error)) {
      std::fprintf(stderr, "torva: %s\n", error.data());
      CommandLineProblem = error;
      return 2;
    }
  }
  if (argc - first != NoHostArgument) {
    text_printf(CommandLineProblem, "expected %d arguments, got %d", NoHostArgument, argc - first);
    std::fprintf(stderr, "torva: %s\n\n", CommandLineProblem.data());
    usage(stderr);
    return 2;
  }
  Argv = argv + first;
  for (int i = 0; i < NoHostArgument; ++i) {
    if (host_argument_is_text(i)) continue;
    const char *arg = Argv[i];
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(arg, &end);
    if (end == arg || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
      text_printf(CommandLineProblem, "argument %d (%s) must be a number, got \"%s\"", i + 1,
                  host_argument_name(i), arg);
      std::fprintf(stderr, "torva: %s\n", CommandLineProblem.data());
      return 2;
    }
    Scalars[i] = value;
  }
  return -1;
}

HostOps command_line_host(const RunOptions &options, void (*out_of_memory)(), ProgressLine &line) {
  OutOfMemory = out_of_memory;
  HostOps ops = standalone_host();
  ops.context = &line;
  ops.get_scalar = standalone_scalar;
  ops.get_text = standalone_text;
  if (!options.quiet && (options.progress || isatty(STDERR_FILENO))) {
    ops.progress = line_progress;
    ops.print = line_print;
  }
  return ops;
}

}  // namespace frontend
}  // namespace torva

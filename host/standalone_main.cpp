// The stand-alone front end: `torva` with the fourteen host arguments on the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "frontend/frontend.h"

// The host memory of the allocation operators (frontend_alloc): the C heap.
void *torva::frontend::host_block(std::size_t bytes) { return std::malloc(bytes); }
void torva::frontend::host_release(void *block) { std::free(block); }

namespace {

[[noreturn]] void out_of_memory() {
  std::fprintf(stderr, "bad allocation\n");
  std::exit(1);
}

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: torva DimSPD NoSubject NoCovariate MaxTimePoint TIMEFILE DESIGNFILE MASK IMAGELIST\n"
               "             NCONSTRAINT CONSTRAINTFILE OUTDIR VolDim1 VolDim2 VolDim3\n"
               "       torva table [options] TABLE MASK OUTDIR   (a study from one table: torva table --help)\n\n"
               "Runs one whole analysis of a longitudinal imaging study: a voxel-wise estimating-equation\n"
               "fit with robust covariance and Wald test, then six scales of adaptive weighted estimation.\n"
               "Results are written to OUTDIR as float32 volumes, OutputFilenames.txt and TORVA_run_log.txt.\n\n");
  torva::frontend::usage_arguments(to);
}

}  // namespace

int main(int argc, char **argv) {
  namespace fe = torva::frontend;
  torva::RunOptions options;
  const int status = argc >= 2 && std::strcmp(argv[1], "table") == 0
                         ? fe::read_table_command(argc, argv, options)
                         : fe::read_command_line(argc, argv, options, usage);
  if (status >= 0) return status;
  // Progress lines reach a pipe or a log file as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The stand-alone defaults (console on standard output, "pause" reads one line of standard
  // input, diagnostics on standard error), with the arguments taken from the command line. A
  // stop unwinds out of the run (closing the run log and releasing every array) and ends the
  // process with the status of its kind.
  fe::ProgressLine line;
  const torva::HostOps ops = fe::command_line_host(options, out_of_memory, line);
  torva::Run run(&ops);
  const fe::InterruptScope interrupts(run);
  fe::install_interrupt_handlers();
  return fe::standalone_outcome(run, [&] { torva::run_analysis(run, options); });
}

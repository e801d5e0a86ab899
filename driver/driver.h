// The entry point of one analysis: the argument table, the run log, the order of the stages
// with their banners, the early stops and the tear-down.
#ifndef TORVA_DRIVER_DRIVER_H
#define TORVA_DRIVER_DRIVER_H

#include "adaptive/adaptive.h"
#include "arrays/arrays.h"
#include "parallel/parallel.h"
#include "driver/options.h"
#include "input/input.h"

namespace torva {

// The host arguments by position (0-based) and what kind each is.
constexpr int NoHostArgument = 14;
bool host_argument_is_text(int index);
const char *host_argument_name(int index);         // e.g. "DimSPD", "TIMEFILE"
const char *host_argument_description(int index);  // one line in a user's words

// Runs one whole analysis for `run`: a Run made for this analysis alone (`Run run(&ops);`,
// every size 0), whose host table gives the fourteen arguments, the console and the
// diagnostics. The run's sizes are set as the stages find them; the Run serves no other
// analysis afterwards. Nothing outside `run` is written, so analyses of different runs may go
// on in one process at once, each on its own thread. Returns when the run is complete; every
// stop throws RunStop (its StopKind) after the run log has received the stop's lines, and a
// fatal numeric error's lines are shown (show_numeric_stop) before the stop leaves. By the
// time a RunStop leaves run_analysis the run log is closed and every array of the run is
// released. std::bad_alloc passes through the same way.
// The voxel loops run on options.threads worker threads (0: available_cores()); every
// output byte is the same for any number.
void run_analysis(Run &run, const RunOptions &options);

// What an in-process host may learn of a run besides its console text, run log and result
// files. step1, when set, is called once step 1 has chosen the analysed voxels, with
// AnalysedFlag[1..voxels] (grid order, at least 1 for an analysed grid point) and the number
// of mask voxels left out for a non-finite value; it must neither stop the run nor keep the
// pointer. The run's outputs are the same with or without an observer.
struct RunObserver {
  void *context = nullptr;
  void (*step1)(void *context, const int *AnalysedFlag, long voxels, int nonfinite) = nullptr;
};
void run_analysis(Run &run, const RunOptions &options, const RunObserver *observer);

// A run whose study and results stay in memory: the study comes from `study` instead of the
// files the text arguments name, the result maps go to `results` (in the order of the result
// files) instead of OUTDIR, and the run log's text to `log`. No file is read or written: no
// report page, no NIfTI copies, no list of results. The text arguments only name the inputs
// in the run log and in refusals (e.g. "design"), and OUTDIR names the output in the run log;
// the console text and the run log's other lines are those of the file run.
struct InMemoryRun {
  StudyInput *study = nullptr;
  ResultSink *results = nullptr;
  Text *log = nullptr;
};
void run_analysis(Run &run, const RunOptions &options, const RunObserver *observer, const InMemoryRun *memory);

// A scalar argument truncated toward zero to a 32-bit integer (6.9 -> 6, -0.5 -> 0);
// values beyond the integer range saturate and a value that is not a number gives 0.
int truncate_argument(double value);

}  // namespace torva

#endif

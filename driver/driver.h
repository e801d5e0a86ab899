// The entry point of one analysis: the argument table, the run log, the order of the stages
// with their banners, the early stops and the tear-down.
#ifndef TORVA_DRIVER_DRIVER_H
#define TORVA_DRIVER_DRIVER_H

#include "numeric/hostio.h"
#include "numeric/runwide.h"

namespace torva {

// The host arguments by position (0-based) and what kind each is.
constexpr int NoHostArgument = 14;
bool host_argument_is_text(int index);
const char *host_argument_name(int index);         // e.g. "DimSPD", "TIMEFILE"
const char *host_argument_description(int index);  // one line in a user's words

// Runs one whole analysis through the installed host table (set_host). Returns when the run
// is complete; every stop goes through host_stop (status 1), after the run log has received
// the stop's lines.
void run_analysis();

// Abandons a run that a stop unwound out of run_analysis: closes the run log and releases
// every array the run still holds. For hosts that must survive a stop.
void abandon_run();

// Allocates the arrays whose sizes follow from DimSPD, NoSubject, NoCovariate, MaxTimePoint
// and NoParam alone (time table, offsets, constraint arrays) and fills the chi-square table.
void allocate_startup_arrays(DataSet &ds);

// Releases every data-set array still held by ds, with its own ranges, and clears ds.
void release_dataset(DataSet &ds);

// A scalar argument truncated toward zero to a 32-bit integer (6.9 -> 6, -0.5 -> 0);
// values beyond the integer range saturate and a value that is not a number gives 0.
int truncate_argument(double value);

}  // namespace torva

#endif

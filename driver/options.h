// Run options: settings of a run beyond the fourteen arguments, described by one table so
// that every front end (command line, MEX name-value pairs, environment) parses them alike.
// Adding an option means one row in the table (options.cpp) and one field here.
#ifndef TORVA_DRIVER_OPTIONS_H
#define TORVA_DRIVER_OPTIONS_H

#include <cstddef>

#include "base/base.h"

namespace torva {

// The most worker threads a run starts (--threads above it is refused; a default from the
// cores of a larger machine is lowered to it). A run never starts more workers than the mask
// has voxels either: a worker's scratch records would sit idle.
constexpr int MaxWorkerThreads = 1024;

// The most processes --ranks predicts for: far beyond any slab split of a grid (ranks beyond
// its slices own nothing), and small enough that a rank count times a voxel count stays far
// inside 64 bits.
constexpr int MaxPredictedRanks = 1048576;

struct RunOptions {
  int threads = 0;        // worker threads, 1..MaxWorkerThreads; 0: the default (the cores this process may use)
  bool progress = false;  // progress line asked for (the stand-alone shows it on a terminal anyway)
  bool quiet = false;     // no progress line, whatever else asks for one
  int sandwich = 0;       // small-sample correction of the sandwich: 0 none, 1 kc, 2 md
  double fdr = 0.0;       // level Q of the FDR-adjusted maps, 0..1; 0: no such maps
  bool nifti = false;     // also write every result volume as .nii.gz (always when the mask is NIfTI)
  bool report = true;     // write OUTDIR/report.html after a complete run
  bool dry_run = false;   // read the text inputs and the mask, report the predicted memory, stop
  int storage = 0;        // 0: chosen from the predicted peak; else 1 + the Layout (driver/memory.h)
  int ranks = 0;          // dry run: predict each of this many torva-mpi processes; 0: this run's
  int fwe = 0;            // family-wise error by resampling: 0 off, 1 wild bootstrap, 2 permutation
  int resamples = 999;    // resamples of --fwe, at least 19
  int fwe_seed = 1;       // key of the resamples' generator, 0..INT_MAX
  bool calibrate = false; // with fwe: also the maps calibrated against each neighbour-count class's resampled null
};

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

// Options that only make sense together: false, with a one-line reason in error naming the
// option (as the table's refusals do), for --calibrate without --fwe.
bool options_agree(const RunOptions &options, Text &error);

// The help text of the option table: one line per option, "  --name VALUE  help" (the help
// on a line of its own below a flag longer than 17 characters).
void options_help(Text &out);

}  // namespace torva

#endif

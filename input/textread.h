// Number reading and refusals shared by the text-file readers of input/ (private to input/).
#ifndef TORVA_INPUT_TEXTREAD_H
#define TORVA_INPUT_TEXTREAD_H

#include <cstdio>

#include "base/base.h"

namespace torva {

// Outcome of reading one white-space separated number from a text file.
enum class Scan { Read, Missing, NotNumber };

// One "%d" conversion. The number must end at white space or at the end of the file, so
// "3.5" or "3x" is NotNumber rather than 3 followed by a broken next value.
Scan scan_int(std::FILE *f, int *value);

// One "%f" conversion into single precision: the float nearest the decimal text (not a
// double rounded again). Same ending rule as scan_int.
Scan scan_float(std::FILE *f, float *value);

// "is missing (the file ends early)", "is not a number" or (whole) "is not a whole number",
// for a message about one value.
const char *scan_problem(Scan s, bool whole = false);

// Refuses input the run cannot use: prints "\n", the message and "\n" on the console,
// writes the message as one run-log line and stops the run (status 1, id "TORVA:input").
[[noreturn]] void refuse_input(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace torva

#endif

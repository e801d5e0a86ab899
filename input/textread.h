// Number reading, text-file opening and refusals shared by the text-file readers of input/
// (private to input/).
#ifndef TORVA_INPUT_TEXTREAD_H
#define TORVA_INPUT_TEXTREAD_H

#include <cstddef>
#include <cstdio>

#include "base/base.h"

namespace torva {

// Longest token (a number) or line (an image-list path) a text input may hold, in bytes
// before its delimiter. Reading never holds more than this much of one token or line.
constexpr std::size_t MaxTextItem = 65536;

// Outcome of reading one white-space separated number from a text file.
enum class Scan { Read, Missing, NotNumber, OutOfRange, NotFinite, TooLong };

// One decimal integer ("%d" syntax: optional sign, digits), the token being everything up
// to the next white space or the end of the file. "3.5" or "3x" is NotNumber; a value
// outside the int range is OutOfRange.
Scan scan_int(std::FILE *f, int *value);

// One real number ("%f" syntax) into single precision: the float nearest the decimal text
// (not a double rounded again). Same token rule as scan_int. "nan", "inf" and values whose
// magnitude is beyond the float range (rounding to an infinity) are NotFinite; *value is
// set only for Read.
Scan scan_float(std::FILE *f, float *value);

// The problem of one value, for a message: "is missing (the file ends early)", "is not a
// number" (whole: "is not a whole number"), "is out of range", "is not a finite
// single-precision number" or "is longer than 65536 characters".
const char *scan_problem(Scan s, bool whole = false);

// Opens a text input for reading. A path that does not exist or cannot be opened gives an
// empty File (the caller reports it). A directory, or anything but a regular file (a
// device, a FIFO, a socket), is refused: "<what> <path> is a directory ..." or "... is not
// a regular file ..."; a FIFO is never opened, so the check cannot block.
File open_text_input(const char *path, const char *what);

// The refusals of open_text_input alone: returns when path is a regular file or does not
// exist (or cannot be examined).
void refuse_non_regular(const char *path, const char *what);

}  // namespace torva

#endif

// Number reading, text-file opening and refusals shared by the text-file readers of input/
// (private to input/).
#ifndef TORVA_INPUT_TEXTREAD_H
#define TORVA_INPUT_TEXTREAD_H

#include <cstddef>
#include <cstdio>

#include "arrays/arrays.h"
#include "input/input.h"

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

// Where a reader takes its numbers from, one at a time in the order it needs them: a text
// file (FileNumbers, below) or the caller's arrays (ArrayNumbers, input/arrays.cpp). The
// readers' checks, echoes and refusals are the same for both; label names the input in a
// refusal ("Time-point file <path>", or the argument, "times") and holder what must hold all
// the values ("the file", or "the study" for arrays).
struct NumberSource {
  const char *label = "";
  const char *holder = "the file";
  virtual Scan next_int(int *value) = 0;
  virtual Scan next_float(float *value) = 0;
  // The problem of a value that was not read, for a refusal (scan_problem's texts).
  virtual const char *problem(Scan s, bool whole = false) const { return scan_problem(s, whole); }
  // The reader moves on to the next part of its input (the counts to the times; L to b to
  // the column numbers). A file reads on; an array source turns to its next array.
  virtual void next_part() {}
  // Releases what the source holds (a file is closed) before a refusal or once read.
  virtual void close() {}
  // Reads again from the first number; false when the source cannot (an array source).
  virtual bool restart() { return false; }

 protected:
  ~NumberSource() = default;
};

// The numbers of an open text file (scan_int, scan_float).
struct FileNumbers final : NumberSource {
  File &file;
  FileNumbers(File &f, const char *file_label) : file(f) { label = file_label; }
  Scan next_int(int *value) override { return scan_int(file.f(), value); }
  Scan next_float(float *value) override { return scan_float(file.f(), value); }
  void close() override { file.close(); }
  bool restart() override {
    if (!file) return false;
    std::rewind(file.f());
    return true;
  }
};

// The readers over any source (input/timepoints.cpp, input/constraints.cpp): the file
// readers of input.h open the file, report one that cannot be opened and call these.
// The constraint count is taken (constraint_count: the refusal of a count below 0, NoParam,
// NoConstraint, L and b zeroed) before the source is opened.
void read_time_points(Run &run, NumberSource &numbers, Study &study);
void read_design(const Run &run, NumberSource &numbers, Study &study);
void constraint_count(Run &run, double requested, Study &study);
void read_constraints(Run &run, NumberSource &numbers, Study &study);

// Opens a text input for reading. A path that does not exist or cannot be opened gives an
// empty File (the caller reports it). A directory, or anything but a regular file (a
// device, a FIFO, a socket), is refused: "<what> <path> is a directory ..." or "... is not
// a regular file ..."; a FIFO is never opened, so the check cannot block.
File open_text_input(const Run &run, const char *path, const char *what);

// The refusals of open_text_input alone: returns when path is a regular file or does not
// exist (or cannot be examined).
void refuse_non_regular(const Run &run, const char *path, const char *what);

}  // namespace torva

#endif

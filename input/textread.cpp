/*
 * Reads white-space separated numbers from text files and turns bad input into refusals. Both scan
 * functions take one token from next_token, convert it and accept it only if the conversion used
 * the whole token; the Scan result goes back to the caller, and scan_problem words it for a
 * message. Files are checked with stat before they are opened, and refusals end in refuse_input.
 */
#include "input/textread.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>

#include "arrays/arrays.h"
#include "input/input.h"

namespace torva {

namespace {

// The next white-space delimited token, NUL-terminated in tok. Missing at the end of the
// file, TooLong (nothing more is read) beyond MaxTextItem bytes.
Scan next_token(std::FILE *f, Text &tok) {
  tok.clear();
  int c;
  do c = std::fgetc(f);
  while (c != EOF && std::isspace(c));
  if (c == EOF) return Scan::Missing;
  while (c != EOF && !std::isspace(c)) {
    // Tested before the push, so a token of exactly MaxTextItem bytes still passes and one more
    // byte gives TooLong.
    if (tok.size() == MaxTextItem) return Scan::TooLong;
    tok.push_back(static_cast<char>(c));
    c = std::fgetc(f);
  }
  if (c != EOF) std::ungetc(c, f);
  tok.push_back('\0');
  return Scan::Read;
}

// True when the conversion ended exactly at the end of the token (a NUL inside the token
// ends the conversion early and so is caught too).
bool whole_token(const Text &tok, const char *end) {
  // The last element is the NUL, at index size() - 1. For "3x" the size is 3 and end stops at
  // index 1, not 2, so the token fails.
  return end != tok.data() && end == tok.data() + tok.size() - 1;
}

}  // namespace

Scan scan_int(std::FILE *f, int *value) {
  Text tok;
  const Scan s = next_token(f, tok);
  if (s != Scan::Read) return s;
  // A sign or a digit first: strtol would also skip white space, which a token never holds.
  if (!std::isdigit(static_cast<unsigned char>(tok[0])) && tok[0] != '+' && tok[0] != '-')
    return Scan::NotNumber;
  char *end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good value.
  errno = 0;
  const long v = std::strtol(tok.data(), &end, 10);
  if (!whole_token(tok, end)) return Scan::NotNumber;
  // ERANGE catches what overflows long; the INT comparisons catch the rest where long is wider
  // than int.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return Scan::OutOfRange;
  *value = static_cast<int>(v);
  return Scan::Read;
}

Scan scan_float(std::FILE *f, float *value) {
  Text tok;
  const Scan s = next_token(f, tok);
  if (s != Scan::Read) return s;
  char *end = nullptr;
  const float v = std::strtof(tok.data(), &end);
  if (!whole_token(tok, end)) return Scan::NotNumber;
  // Overflow comes back from strtof as an infinity, so this test covers it without errno.
  if (!std::isfinite(v)) return Scan::NotFinite;
  *value = v;
  return Scan::Read;
}

const char *scan_problem(Scan s, bool whole) {
  switch (s) {
    case Scan::Missing: return "is missing (the file ends early)";
    case Scan::OutOfRange: return "is out of range";
    case Scan::NotFinite: return "is not a finite single-precision number";
    case Scan::TooLong: return "is longer than 65536 characters";
    default: return whole ? "is not a whole number" : "is not a number";
  }
}

void refuse_non_regular(const Run &run, const char *path, const char *what) {
  struct stat st;
  // Left to the caller, whose open then fails and is reported there.
  if (::stat(path, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) refuse_input(run, "%s %s is a directory; a regular text file is needed.", what, path);
  if (!S_ISREG(st.st_mode))
    refuse_input(run, "%s %s is not a regular file (a device, FIFO or socket); a regular text file is "
                 "needed.", what, path);
}

File open_text_input(const Run &run, const char *path, const char *what) {
  refuse_non_regular(run, path, what);
  return File(path, "r");
}

std::vector<float> read_text_numbers(const Run &run, const char *path, const char *what, std::size_t count) {
  File file = open_text_input(run, path, what);
  if (!file) refuse_input(run, "Cannot open %s %s.", what, path);
  std::vector<float> values;
  while (values.size() < count) {
    float value = 0.0f;
    const Scan s = scan_float(file.f(), &value);
    // A short file is no error here: with count 5 and three numbers, three are returned, so the
    // caller must check the size.
    if (s == Scan::Missing) break;
    if (s != Scan::Read) {
      file.close();
      refuse_input(run, "%s %s: value %zu %s.", what, path, values.size() + 1, scan_problem(s));
    }
    values.push_back(value);
  }
  return values;
}

void refuse_input(const Run &run, const char *fmt, ...) {
  Text message;
  va_list ap;
  va_start(ap, fmt);
  // Formatted once, then passed on through "%s", so a percent sign in a path is not taken as a
  // conversion.
  text_vprintf(message, fmt, ap);
  va_end(ap);
  host_printf(run, "\n%s\n", message.data());
  run_log_line(run, "%s", message.data());
  stop_run(StopKind::Input, message.data());
}

}  // namespace torva

#include "input/textread.h"

#include <cctype>
#include <cstdarg>

#include "base/base.h"

namespace torva {

namespace {

// After a conversion: the token must end here (white space or end of file).
Scan token_ends(std::FILE *f) {
  const int c = std::fgetc(f);
  if (c == EOF) return Scan::Read;
  std::ungetc(c, f);
  return std::isspace(c) ? Scan::Read : Scan::NotNumber;
}

Scan outcome(int converted, std::FILE *f) {
  if (converted == 1) return token_ends(f);
  return converted == EOF ? Scan::Missing : Scan::NotNumber;
}

}  // namespace

Scan scan_int(std::FILE *f, int *value) { return outcome(std::fscanf(f, "%d", value), f); }

Scan scan_float(std::FILE *f, float *value) { return outcome(std::fscanf(f, "%f", value), f); }

const char *scan_problem(Scan s, bool whole) {
  if (s == Scan::Missing) return "is missing (the file ends early)";
  return whole ? "is not a whole number" : "is not a number";
}

void refuse_input(const char *fmt, ...) {
  Text message;
  va_list ap;
  va_start(ap, fmt);
  text_vprintf(message, fmt, ap);
  va_end(ap);
  host_printf("\n%s\n", message.data());
  run_log_line("%s", message.data());
  stop_run(1, "TORVA:input", message.data());
}

}  // namespace torva

// The option table of the run options and its readers (command line, environment, the MEX
// module's and the Python module's values).
#include "frontend/frontend.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace torva {

namespace {

// Drives the reading, checking, refusing and help text of the run options from one table, whose
// rows give each option's kind, limits or choices and the RunOptions field it fills. Text from the
// command line or the environment ends in set_option_text, numeric values in set_option_number;
// both check against the row before storing through its member pointer, so a refused value leaves
// its field as it was. A row sets only the pointer its kind uses: the int field for Int and
// Choice, the bool field for Bool, the double field for Number. Of the two readers, the one called
// later wins.
const OptionInfo Options[] = {
    {"threads", OptionKind::Int, "N",
     "worker threads, 1 to 1024, at most one per mask voxel (default: TORVA_NUM_THREADS, else the cores "
     "this process may use)",
     nullptr, 1.0, static_cast<double>(MaxWorkerThreads), "TORVA_NUM_THREADS", &RunOptions::threads, nullptr,
     nullptr},
    {"progress", OptionKind::Bool, nullptr,
     "progress line per step on standard error (default: on a terminal; MEX: off)",
     nullptr, 0.0, 0.0, nullptr, nullptr, &RunOptions::progress, nullptr},
    {"quiet", OptionKind::Bool, nullptr, "no progress line", nullptr, 0.0, 0.0, nullptr, nullptr,
     &RunOptions::quiet, nullptr},
    {"sandwich", OptionKind::Choice, "none|kc|md",
     "small-sample correction of the tests' robust covariance (default none)", "none|kc|md", 0.0,
     0.0, nullptr, &RunOptions::sandwich, nullptr, nullptr},
    {"fdr", OptionKind::Number, "Q",
     "also write FDR-adjusted p maps (BfdrPMA_h*.dat), count p < Q (0: off)",
     nullptr, 0.0, 1.0, nullptr, nullptr, nullptr, &RunOptions::fdr},
    {"nifti", OptionKind::Bool, nullptr,
     "also write every result volume as <name>.nii.gz, listed in OutputNifti.txt (always done when the "
     "mask is NIfTI)",
     nullptr, 0.0, 1.0, nullptr, nullptr, &RunOptions::nifti, nullptr},
    {"report", OptionKind::Bool, nullptr, "write OUTDIR/report.html after a complete run (on unless --no-report)",
     nullptr, 0.0, 1.0, nullptr, nullptr, &RunOptions::report, nullptr},
    {"dry-run", OptionKind::Bool, nullptr,
     "read the text inputs and the mask, print the analysed-voxel bound, the worker threads and the predicted peak "
     "memory, and exit",
     nullptr, 0.0, 0.0, nullptr, nullptr, &RunOptions::dry_run, nullptr},
    {"storage", OptionKind::Choice, "LAYOUT",
     "storage layout (results are the same): auto (default: the fastest that fits in memory), packed-products, packed, rebuilt-products, rebuilt, packed-window, rebuilt-window",
     "auto|packed-products|packed|rebuilt-products|rebuilt|packed-window|rebuilt-window", 0.0, 0.0, nullptr, &RunOptions::storage,
     nullptr, nullptr},
    {"ranks", OptionKind::Int, "K",
     "with --dry-run: predict the peak memory of each process of a torva-mpi run of K processes (1 to 1048576)",
     nullptr, 1.0, static_cast<double>(MaxPredictedRanks), nullptr, &RunOptions::ranks, nullptr, nullptr},
    {"fwe", OptionKind::Choice, "wild|perm",
     "also write family-wise adjusted p maps (BfwePMA_h*.dat) by resampling the whole analysis: wild "
     "bootstrap or permutation of the tested covariates (default off)",
     "off|wild|perm", 0.0, 0.0, nullptr, &RunOptions::fwe, nullptr, nullptr},
    {"resamples", OptionKind::Int, "B", "resamples of --fwe, 19 or more (default 999)", nullptr, 19.0,
     static_cast<double>(INT_MAX), nullptr, &RunOptions::resamples, nullptr, nullptr},
    {"fwe-seed", OptionKind::Int, "S", "seed of the resamples of --fwe (default 1)", nullptr, 0.0,
     static_cast<double>(INT_MAX), nullptr, &RunOptions::fwe_seed, nullptr, nullptr},
    {"fwe-refit", OptionKind::Choice, "full|fixed",
     "how a resample of --fwe wild refits: full (step 1 and step 3 again; default) or fixed (each voxel's working "
     "covariance held at its observed estimate, far faster); --fwe perm refits in full",
     "full|fixed", 0.0, 0.0, nullptr, &RunOptions::fwe_refit, nullptr, nullptr},
    {"calibrate", OptionKind::Bool, nullptr,
     "with --fwe: also write calibrated p maps (BcalPMA_h*.dat; with --fdr also BcalfdrPMA_h*.dat), each voxel's p "
     "against the resampled null of its neighbour-count class",
     nullptr, 0.0, 1.0, nullptr, nullptr, &RunOptions::calibrate, nullptr},
};

// Stops early at a NUL both names share. With n = 0 it returns true, so callers compare lengths
// first. The casts matter because tolower is undefined for negative char values.
bool same_name(const char *a, const char *b, std::size_t n, bool ignore_case) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (ignore_case ? std::tolower(x) != std::tolower(y) : x != y) return false;
    if (x == '\0') return true;
  }
  return true;
}

// Equal lengths are required before the characters count, so "fwe" does not match "fwe-seed".
bool equal_names(const char *a, const char *b, bool ignore_case) {
  const std::size_t n = std::strlen(a);
  return n == std::strlen(b) && same_name(a, b, n, ignore_case);
}

// Position (0-based) of value among the '|'-separated choices, any case; -1 when absent.
int choice_index(const char *choices, const char *value) {
  const std::size_t n = std::strlen(value);
  int index = 0;
  // Walks the list in place, without copying. The length test keeps a prefix from matching:
  // "packed" passes over "packed-products" (15 characters against 6) and returns 2.
  for (const char *c = choices; *c;) {
    const char *end = std::strchr(c, '|');
    const std::size_t len = end ? static_cast<std::size_t>(end - c) : std::strlen(c);
    if (len == n && same_name(c, value, n, true)) return index;
    ++index;
    // The last choice has no '|' after it, so there is no next start to compute.
    if (!end) break;
    c = end + 1;
  }
  return -1;
}

// A maximum of INT_MAX or more counts as no upper limit in the message: resamples "must be a whole
// number of at least 19", while fdr "must be a number from 0 to 1".
void describe_range(Text &error, const OptionInfo &o, const char *source, const char *what) {
  if (o.max >= static_cast<double>(INT_MAX))
    text_appendf(error, "%s: %s must be %s of at least %g", source, what,
                 o.kind == OptionKind::Int ? "a whole number" : "a number", o.min);
  else
    text_appendf(error, "%s: %s must be %s from %.15g to %.15g", source, what,
                 o.kind == OptionKind::Int ? "a whole number" : "a number", o.min, o.max);
}

// Returns false in every case, so a setter can write the message and fail in one statement. For
// --fdr=2 the message is: --fdr: "2" must be a number from 0 to 1.
bool refuse(const OptionInfo &o, const char *source, const char *shown, Text &error) {
  error.clear();
  Text what;
  text_printf(what, "\"%s\"", shown);
  switch (o.kind) {
    case OptionKind::Int:
    case OptionKind::Number:
      describe_range(error, o, source, what.data());
      break;
    case OptionKind::Bool:
      text_appendf(error, "%s: %s must be true or false", source, what.data());
      break;
    case OptionKind::Choice:
      text_appendf(error, "%s: %s must be one of %s", source, what.data(), o.choices);
      break;
  }
  return false;
}

// Accepts the listed words in any case and leaves *out untouched when none matches, as for an
// empty text or "2".
bool parse_bool(const char *v, bool *out) {
  static const char *const yes[] = {"true", "yes", "on", "1"};
  static const char *const no[] = {"false", "no", "off", "0"};
  for (const char *w : yes)
    if (equal_names(w, v, true)) return *out = true, true;
  for (const char *w : no)
    if (equal_names(w, v, true)) return *out = false, true;
  return false;
}

}  // namespace

std::size_t option_count() { return sizeof Options / sizeof Options[0]; }
// No bounds check: i must be below option_count().
const OptionInfo &option_at(std::size_t i) { return Options[i]; }

// Whole names only, no abbreviations. The result points into the static table, so it stays valid
// for the whole run; null means no such option.
const OptionInfo *find_option(const char *name, bool ignore_case) {
  for (const OptionInfo &o : Options)
    if (equal_names(o.name, name, ignore_case)) return &o;
  return nullptr;
}

bool set_option_text(RunOptions &options, const OptionInfo &o, const char *value, const char *source,
                     Text &error) {
  switch (o.kind) {
    case OptionKind::Int: {
      char *end = nullptr;
      // strtoll sets errno on failure but does not reset it on success, so an old ERANGE would
      // refuse a good value.
      errno = 0;
      const long long v = std::strtoll(value, &end, 10);
      // Each test catches a different input: end == value an empty text, *end a tail as in "4x",
      // isspace the leading blanks strtoll would skip. The limits are checked before the narrowing
      // to int below.
      if (end == value || *end != '\0' || errno == ERANGE || std::isspace(static_cast<unsigned char>(*value)) ||
          static_cast<double>(v) < o.min || static_cast<double>(v) > o.max)
        return refuse(o, source, value, error);
      options.*o.int_field = static_cast<int>(v);
      return true;
    }
    case OptionKind::Number: {
      char *end = nullptr;
      errno = 0;
      const double v = std::strtod(value, &end);
      // A value below the smallest double (e.g. 1e-400) reads as 0, which would turn the option
      // off; a denormal (1e-320) is read as it is.
      const bool underflow = errno == ERANGE && std::fabs(v) < DBL_MIN;
      if (end == value || *end != '\0') return refuse(o, source, value, error);
      // Only a nonzero text that rounds to 0 gets here; a plain "0" leaves errno clear and is
      // stored.
      if (underflow && v == 0.0) {
        error.clear();
        text_appendf(error, "%s: \"%s\" is too small to be told from 0 in double precision", source, value);
        return false;
      }
      // Overflow such as 1e400 sets ERANGE without being an underflow. strtod also reads "nan",
      // which passes both range comparisons, so isfinite has to refuse it.
      if ((errno == ERANGE && !underflow) || !std::isfinite(v) || v < o.min || v > o.max)
        return refuse(o, source, value, error);
      options.*o.number_field = v;
      return true;
    }
    case OptionKind::Bool: {
      bool v = false;
      if (!parse_bool(value, &v)) return refuse(o, source, value, error);
      options.*o.bool_field = v;
      return true;
    }
    case OptionKind::Choice: {
      const int i = choice_index(o.choices, value);
      if (i < 0) return refuse(o, source, value, error);
      // The 0-based position is what is stored (off 0, wild 1, perm 2 for fwe), so reordering a
      // choice list changes the stored values.
      options.*o.int_field = i;
      return true;
    }
  }
  return false;
}

// The numeric counterpart of set_option_text, with the same limits but choices counted from 1.
bool set_option_number(RunOptions &options, const OptionInfo &o, double value, const char *source,
                       Text &error) {
  Text shown;
  // 17 significant digits tell any two doubles apart, so a refusal of 1.0000000000000002 does not
  // show it as 1.
  text_printf(shown, "%.17g", value);
  const bool whole = std::isfinite(value) && std::trunc(value) == value;
  switch (o.kind) {
    case OptionKind::Int:
      if (!whole || value < o.min || value > o.max) return refuse(o, source, shown.data(), error);
      options.*o.int_field = static_cast<int>(value);
      return true;
    case OptionKind::Number:
      if (!std::isfinite(value) || value < o.min || value > o.max) return refuse(o, source, shown.data(), error);
      options.*o.number_field = value;
      return true;
    case OptionKind::Bool:
      // NaN differs from both 0 and 1, so it is refused here too.
      if (value != 0.0 && value != 1.0) return refuse(o, source, shown.data(), error);
      options.*o.bool_field = value == 1.0;
      return true;
    case OptionKind::Choice: {
      int n = 1;
      // One more choice than separators: "none|kc|md" has two bars, so n is 3 and the value 2 is
      // stored as 1, kc.
      for (const char *c = o.choices; *c; ++c) n += *c == '|';
      if (!whole || value < 1.0 || value > n) return refuse(o, source, shown.data(), error);
      options.*o.int_field = static_cast<int>(value) - 1;
      return true;
    }
  }
  return false;
}

// An unset or empty variable leaves its field alone. The first bad value ends the reading, with
// the variable's name as the source in the message; options set before it stay set.
bool options_from_environment(RunOptions &options, Text &error) {
  for (const OptionInfo &o : Options) {
    if (!o.env) continue;
    const char *value = std::getenv(o.env);
    if (!value || !*value) continue;
    if (!set_option_text(options, o, value, o.env, error)) return false;
  }
  return true;
}

// Reads options from argv[1] up to the first word without a leading "--", so "-h" ends them too.
// *first_argument is written only on success.
bool options_from_command_line(int argc, char **argv, RunOptions &options, int *first_argument,
                               Text &error) {
  int i = 1;
  while (i < argc) {
    const char *arg = argv[i];
    if (std::strncmp(arg, "--", 2) != 0) break;
    if (arg[2] == '\0') {  // "--" ends the options
      ++i;
      break;
    }
    // Works on a copy, since the '=' is overwritten below to cut the name; argv keeps its text.
    // inline_value points into this copy and is used only within this pass.
    Text name;
    text_printf(name, "%s", arg + 2);
    char *eq = std::strchr(name.data(), '=');
    const char *inline_value = nullptr;
    if (eq) {
      *eq = '\0';
      inline_value = eq + 1;
    }
    Text source;
    text_printf(source, "--%s", name.data());
    const OptionInfo *o = find_option(name.data(), false);
    bool negated = false;
    // The full name is looked up first, the negation only after that fails. "--no-report" clears
    // report, but "--no-report=1" and "--no-threads" are unknown options.
    if (!o && std::strncmp(name.data(), "no-", 3) == 0) {
      o = find_option(name.data() + 3, false);
      negated = o && o->kind == OptionKind::Bool && !inline_value;
      if (!negated) o = nullptr;
    }
    if (!o) {
      error.clear();
      text_printf(error, "unknown option %s", source.data());
      return false;
    }
    if (negated) {
      options.*o->bool_field = false;
      ++i;
      continue;
    }
    // A bare switch does not take the next word: in "--progress false", "false" becomes the first
    // argument.
    if (o->kind == OptionKind::Bool && !inline_value) {
      options.*o->bool_field = true;
      ++i;
      continue;
    }
    const char *value = inline_value;
    if (!value) {
      // Bool options, whose value_name is null, never reach this message.
      if (i + 1 >= argc) {
        error.clear();
        text_printf(error, "option %s needs a value (%s)", source.data(), o->value_name);
        return false;
      }
      // The next word is taken whatever it looks like, so "--threads --quiet" is refused as a bad
      // number.
      value = argv[++i];
    }
    if (!set_option_text(options, *o, value, source.data(), error)) return false;
    ++i;
  }
  *first_argument = i;
  return true;
}

void options_help(Text &out) {
  for (const OptionInfo &o : Options) {
    Text flag;
    if (o.kind == OptionKind::Bool)
      text_printf(flag, "--%s, --no-%s", o.name, o.name);
    else if (o.kind == OptionKind::Choice)
      text_printf(flag, "--%s %s", o.name, o.choices);
    else
      text_printf(flag, "--%s %s", o.name, o.value_name);
    // Up to 17 characters fit the flag column: "--threads N" has 11 and shares the line, "--quiet,
    // --no-quiet" has 19 and does not.
    if (std::strlen(flag.data()) > 17)  // a long flag gets its own line
      text_appendf(out, "  %s\n  %-17s %s\n", flag.data(), "", o.help);
    else
      text_appendf(out, "  %-17s %s\n", flag.data(), o.help);
  }
}

}  // namespace torva

// The MEX entry: the only file that includes the host's header. It turns the fourteen host
// arguments into the host operations the driver calls, and turns every stop of the run into
// a host error raised after the run log is closed and every array is released, so that the
// host process survives any failed run.
#include <cstring>
#include <new>

#include "mex.h"

#include "driver/driver.h"
#include "frontend/frontend.h"
#include "table/table.h"

// The host memory of the allocation operators (frontend_alloc): Octave's or MATLAB's.
void *torva::frontend::host_block(std::size_t bytes) { return mxMalloc(bytes); }
// Counterpart of host_block: a block from mxMalloc has to go back through mxFree, not through free
// or delete.
void torva::frontend::host_release(void *block) { mxFree(block); }

namespace {

using torva::frontend::mex_error_id;
using torva::frontend::progress_line;

// The argument array that mex_scalar and mex_text index. It is borrowed from the host for one
// call, so it is set before either of them runs and cleared before control goes back to the host.
// table_call also points it at an array of its own for a while.
const mxArray **Args = nullptr;

// Copies text, terminator included, into host memory, so that a message outlives the Text or
// exception it came from. The result is null when mxMalloc gives null, which is why the places
// that raise an error keep a fixed fallback text.
char *host_copy(const char *text) {
  const std::size_t n = std::strlen(text);
  char *copy = static_cast<char *>(mxMalloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// Does no type or size check of its own; mexFunction has already refused a non-scalar at the
// numeric positions.
double mex_scalar(int index) { return mxGetScalar(Args[index]); }

// Takes the column count as the length, which holds only for a row vector or an empty array, so
// callers check the shape first. A 1 x 5 argument gets 6 zeroed bytes: five characters and the
// terminator. The block belongs to the caller.
char *mex_text(int index) {
  const std::size_t n = mxGetN(Args[index]);
  char *text = static_cast<char *>(mxCalloc(n + 1, 1));
  mxGetString(Args[index], text, n + 1);
  return text;
}

// The text goes through "%s" so that a percent sign in it is printed and not read as a format
// directive.
void mex_print(const char *text) { mexPrintf("%s", text); }

// Diagnostics reach the Octave/MATLAB console, as the console text does.
void mex_diagnostic(torva::DiagnosticLevel, const char *text) { mexPrintf("%s", text); }

// Runs the host's own pause command, with no inputs and no outputs.
void mex_pause() { mexCallMATLAB(0, nullptr, 0, nullptr, "pause"); }

void *mex_malloc(std::size_t bytes) { return mxMalloc(bytes); }
void *mex_calloc(std::size_t count, std::size_t size) { return mxCalloc(count, size); }
void mex_free(void *block) { mxFree(block); }

// The entries are positional, so their order must follow the members of HostOps. The null in
// eighth place is where the progress variant below has progress_line.
const torva::HostOps MexOps = {mex_print,  mex_pause, mex_scalar, mex_text,      mex_malloc,
                               mex_calloc, mex_free,  nullptr,    mex_diagnostic};
// The same with the progress line ('Progress', true).
const torva::HostOps MexOpsProgress = {mex_print,  mex_pause, mex_scalar,    mex_text,      mex_malloc,
                                       mex_calloc, mex_free,  progress_line, mex_diagnostic};

// The name-value pairs after the fourteen arguments into options; false with the reason
// (in host memory) in *error.
bool mex_options(int nrhs, const mxArray *prhs[], torva::RunOptions &options, char **error) {
  // Lives in C++ storage that ends with this function, hence the host_copy of it on each failing
  // path.
  torva::Text reason;
  // The environment is read first and the pairs are then applied to the same options object, in
  // the order given.
  if (!torva::options_from_environment(options, reason)) {
    *error = host_copy(reason.data());
    return false;
  }
  // Callers pass at least NoHostArgument entries, so the difference is not negative. With fourteen
  // arguments, 16 entries make one pair and 17 leave a name without a value.
  if ((nrhs - torva::NoHostArgument) % 2 != 0) {
    *error = host_copy("options come in name-value pairs after the fourteen arguments");
    return false;
  }
  for (int i = torva::NoHostArgument; i + 1 < nrhs; i += 2) {
    const mxArray *name = prhs[i], *value = prhs[i + 1];
    if (!mxIsChar(name) || mxGetM(name) > 1) {
      torva::text_printf(reason, "argument %d must be an option name (a character row vector)", i + 1);
      *error = host_copy(reason.data());
      return false;
    }
    // Reads through Args, not prhs, so Args must already point to the same array as prhs when this
    // function is called.
    char *text = mex_text(i);
    const torva::OptionInfo *option = torva::find_option(text, true);
    torva::Text source;
    // source keeps the quoted name for the messages below, because text itself is freed on the
    // next line.
    torva::text_printf(source, "option '%s'", text);
    mxFree(text);
    bool ok = option != nullptr;
    if (!option) {
      torva::text_printf(reason, "unknown %s", source.data());
    } else if (mxIsChar(value) && mxGetM(value) <= 1) {
      char *v = mex_text(i + 1);
      ok = torva::set_option_text(options, *option, v, source.data(), reason);
      mxFree(v);
    } else if ((mxIsNumeric(value) || mxIsLogical(value)) && !mxIsComplex(value) &&
               mxGetNumberOfElements(value) == 1) {
      // Reached only for a real numeric or logical array of exactly one element, so mxGetScalar
      // drops nothing.
      ok = torva::set_option_number(options, *option, mxGetScalar(value), source.data(), reason);
    } else {
      torva::text_printf(reason, "%s: the value must be a scalar or a character row vector", source.data());
      ok = false;
    }
    if (!ok) {
      *error = host_copy(reason.data());
      return false;
    }
  }
  return true;
}

// torva('table', TABLE, MASK, OUTDIR, 'Model', MODEL, 'Test', TEST, ...): the study from a
// table (table/table.h), written to OUTDIR/study/ with command.txt, then analysed as its
// fourteen arguments, which the host operations below hand to the run.
const torva::TableRun *MexTable = nullptr;
// The index is the position among the fourteen arguments, as in mex_scalar, but the value comes
// from the prepared table run. MexTable must be set.
double table_scalar(int index) { return MexTable->numbers[static_cast<std::size_t>(index)]; }
// Hands out a fresh host block, as mex_text does, so the receiver can treat the texts of both
// kinds of call alike.
char *table_text(int index) { return host_copy(MexTable->texts[static_cast<std::size_t>(index)].data()); }
const torva::HostOps MexTableOps = {mex_print,  mex_pause, table_scalar, table_text,    mex_malloc,
                                    mex_calloc, mex_free,  nullptr,      mex_diagnostic};
const torva::HostOps MexTableOpsProgress = {mex_print,  mex_pause, table_scalar,  table_text,    mex_malloc,
                                            mex_calloc, mex_free,  progress_line, mex_diagnostic};

// Zero rows are accepted as well as one, so an empty text '' passes.
bool is_char_row(const mxArray *a) { return mxIsChar(a) && mxGetM(a) <= 1; }

// Compares names without regard to letter case by setting bit 0x20 in both characters: 'M' (0x4D)
// and 'm' (0x6D) both become 0x6D. The loop stops at the shorter end, and the final test then
// refuses a mere prefix such as "Mod" against "Model".
bool same_name(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if ((*a | 0x20) != (*b | 0x20)) return false;
  return *a == *b;
}

// The word must be exactly "table" in lower case, unlike the option names. Checking for five
// columns first means the six-byte buffer holds the whole text with its terminator.
bool is_table_call(int nrhs, const mxArray *prhs[]) {
  if (nrhs < 1 || !is_char_row(prhs[0]) || mxGetN(prhs[0]) != 5) return false;
  char text[6] = {};
  mxGetString(prhs[0], text, sizeof text);
  return std::strcmp(text, "table") == 0;
}

// The text of a run option's value for command.txt ("--name=VALUE"), from a character row
// vector or a scalar (a Choice counts from 1, as the module reads it).
void option_word(torva::Text &word, const torva::OptionInfo &o, const mxArray *value, int index) {
  if (is_char_row(value)) {
    char *v = mex_text(index);
    torva::text_printf(word, "--%s=%s", o.name, v);
    mxFree(v);
    return;
  }
  const double x = mxGetScalar(value);
  if (o.kind == torva::OptionKind::Choice) {
    const char *c = o.choices;
    // Steps past one bar for each choice before the wanted one. With choices "a|b|c" and x = 2 it
    // moves once and stands at "b|c"; a number beyond the last choice stays on the last.
    for (int k = 1; k < static_cast<int>(x) && std::strchr(c, '|'); ++k) c = std::strchr(c, '|') + 1;
    const char *bar = std::strchr(c, '|');
    // The precision cuts the text at the next bar: from "b|c" one character is printed, giving
    // "b". The last choice has no bar and is printed to its end.
    torva::text_printf(word, "--%s=%.*s", o.name, static_cast<int>(bar ? bar - c : static_cast<long>(std::strlen(c))), c);
  } else if (o.kind == torva::OptionKind::Bool) {
    torva::text_printf(word, "--%s=%s", o.name, x != 0.0 ? "true" : "false");
  } else {
    // Seventeen significant digits are enough for a double to read back as the same value.
    torva::text_printf(word, "--%s=%.17g", o.name, x);
  }
}

// One table call; returns the error to raise (id null when none), every object of the call
// released. message is in host memory.
const char *table_call(int nrhs, const mxArray *prhs[], char **message) {
  Args = prhs;
  const char *id = nullptr;
  torva::Text reason;
  // Option values and paths given to the request and to prepare_table_run stay here until the run
  // is over, so they remain valid throughout it.
  std::vector<char *> held;  // texts in host memory, released at the end
  // The first NoHostArgument entries are only fillers. mex_options starts reading at that index,
  // so the run options appended below land where it expects its pairs.
  std::vector<const mxArray *> run_pairs(torva::NoHostArgument, prhs[0]);
  std::vector<torva::Text> option_words;
  torva::TableRequest request;
  int dims[3] = {0, 0, 0};
  bool have_dims = false;
  // mexFunction has checked that there are at least four arguments, so prhs[1] to prhs[3] exist.
  for (int i = 1; i <= 3 && !id; ++i)
    if (!is_char_row(prhs[i])) {
      id = mex_error_id(torva::StopKind::Usage);
      torva::text_printf(reason, "argument %d (%s) must be a character row vector", i + 1,
                         i == 1 ? "TABLE" : i == 2 ? "MASK" : "OUTDIR");
    }
  // The first error sets id, which ends this loop and skips the later stages, so reason keeps the
  // first message.
  for (int i = 4; i + 1 < nrhs && !id; i += 2) {
    if (!is_char_row(prhs[i])) {
      id = mex_error_id(torva::StopKind::Usage);
      torva::text_printf(reason, "argument %d must be an option name (a character row vector)", i + 1);
      break;
    }
    char *name = mex_text(i);
    held.push_back(name);
    const mxArray *value = prhs[i + 1];
    const bool text_value = is_char_row(value);
    // These names, with Component and Dims below, are taken here and are not passed on to
    // mex_options.
    if (same_name(name, "Model") || same_name(name, "Test") || same_name(name, "Reference")) {
      if (!text_value) {
        id = mex_error_id(torva::StopKind::Usage);
        torva::text_printf(reason, "option '%s': the value must be a character row vector", name);
        break;
      }
      char *v = mex_text(i + 1);
      held.push_back(v);
      if (same_name(name, "Model")) request.model = v;
      if (same_name(name, "Test")) request.test = v;
      if (same_name(name, "Reference")) {
        if (!std::strchr(v, '=')) {
          id = mex_error_id(torva::StopKind::Usage);
          torva::text_printf(reason, "option 'Reference' needs COLUMN=LEVEL, got '%s'", v);
          break;
        }
        // References accumulate over repeated pairs, whereas a repeated Model or Test replaces the
        // earlier one.
        request.references.push_back(v);
      }
    } else if (same_name(name, "Component")) {
      // A value of the wrong type or size becomes -1, so the range test below refuses it with the
      // same message.
      const double k = mxIsNumeric(value) && mxGetNumberOfElements(value) == 1 ? mxGetScalar(value) : -1.0;
      // Written as a negated condition so that NaN, which fails every comparison, is refused too.
      // The range is tested before the cast to int; 2.5 fails because its cast gives 2.
      if (!(k >= 1.0 && k <= 100.0 && k == static_cast<int>(k))) {
        id = mex_error_id(torva::StopKind::Usage);
        torva::text_printf(reason, "option 'Component' needs a whole number from 1");
        break;
      }
      request.component = static_cast<int>(k);
    } else if (same_name(name, "Dims")) {
      const bool ok = mxIsNumeric(value) && !mxIsComplex(value) && mxGetNumberOfElements(value) == 3;
      for (int k = 0; k < 3 && ok; ++k) {
        const double d = mxGetPr(value) ? mxGetPr(value)[k] : 0.0;
        // The range test comes first because casting a double outside the int range is undefined.
        // Zero marks a refused size: 64 stays 64, while 64.5 and -3 become 0.
        dims[k] = d >= 1.0 && d <= 2147483647.0 && d == static_cast<int>(d) ? static_cast<int>(d) : 0;
      }
      if (!ok || !mxIsDouble(value) || dims[0] < 1 || dims[1] < 1 || dims[2] < 1) {
        id = mex_error_id(torva::StopKind::Usage);
        torva::text_printf(reason, "option 'Dims' needs [VolDim1 VolDim2 VolDim3], whole numbers from 1 (double)");
        break;
      }
      have_dims = true;
    } else {
      // A run option: read below with the others; its words go to command.txt.
      run_pairs.push_back(prhs[i]);
      run_pairs.push_back(value);
      // An unknown name adds no word here; its pair is already in run_pairs, where mex_options
      // refuses it.
      if (const torva::OptionInfo *o = torva::find_option(name, true)) {
        option_words.emplace_back();
        option_word(option_words.back(), *o, value, i + 1);
      }
    }
  }
  torva::RunOptions options;
  if (!id) {
    char *error = nullptr;
    // mex_options reads texts by index through Args, so Args has to follow the rearranged array
    // until it returns.
    Args = run_pairs.data();
    if (!mex_options(static_cast<int>(run_pairs.size()), run_pairs.data(), options, &error)) {
      id = mex_error_id(torva::StopKind::Usage);
      torva::text_printf(reason, "%s", error ? error : "bad option");
      if (error) mxFree(error);
    }
    Args = prhs;
  }
  if (!id) {
    std::vector<const char *> words{"torva"};
    // The pointers are taken only now that option_words has stopped growing, since a reallocation
    // could move the texts they point to.
    for (const torva::Text &w : option_words) words.push_back(w.data());
    char *paths[3] = {mex_text(1), mex_text(2), mex_text(3)};
    for (char *p : paths) held.push_back(p);
    torva::set_host(options.progress && !options.quiet ? &MexTableOpsProgress : &MexOps);
    try {
      torva::TableRun run;
      torva::prepare_table_run(paths[0], paths[1], paths[2], request, have_dims ? dims : nullptr, words, run);
      // run lives only inside this try block, so the pointer is valid just for the analysis below.
      MexTable = &run;
      // From here the fourteen arguments come from the table run instead of from the host's own
      // argument list.
      torva::set_host(options.progress && !options.quiet ? &MexTableOpsProgress : &MexTableOps);
      torva::run_analysis(options);
      MexTable = nullptr;
    } catch (const torva::RunStop &stop) {
      id = mex_error_id(stop.kind);
      // Copied into reason because the caught exception is gone once its handler ends.
      torva::text_printf(reason, "%s", stop.message.data());
    } catch (const std::bad_alloc &e) {
      id = mex_error_id(torva::StopKind::Memory);
      torva::text_printf(reason, "%s", e.what());
    } catch (...) {
      id = mex_error_id(torva::StopKind::Internal);
      torva::text_printf(reason, "torva stopped");
    }
    // Repeated for the paths that left through an exception, where run has been destroyed and the
    // pointer would dangle.
    MexTable = nullptr;
    torva::set_host(nullptr);
  }
  for (char *h : held) mxFree(h);
  Args = nullptr;
  *message = id ? host_copy(reason.data()) : nullptr;
  return id;
}

}  // namespace

// Takes either a table call or the fourteen arguments with options, and sets no output value.
// mexErrMsgIdAndTxt does not return, so cleanup has to come before it. Arguments are checked
// before Args or the host operations are set.
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  (void)nlhs;
  (void)plhs;
  if (is_table_call(nrhs, prhs)) {
    // 'table' and its three texts make four arguments and each pair adds two, so 4 and 6 are
    // accepted and 5 is refused.
    if (nrhs < 4 || nrhs % 2 != 0)
      mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                        "torva('table', TABLE, MASK, OUTDIR, 'Model', MODEL, 'Test', TEST, ...) expects the three "
                        "texts and then name-value pairs, got %d arguments",
                        nrhs);
    char *message = nullptr;
    // The table work sits in its own function so that its vectors and texts are destroyed on
    // return, before the error is raised.
    const char *id = table_call(nrhs, prhs, &message);
    if (id) mexErrMsgIdAndTxt(id, "%s", message ? message : "torva stopped");
    if (message) mxFree(message);
    return;
  }
  if (nrhs < torva::NoHostArgument)
    mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                      "torva expects %d arguments (DimSPD, NoSubject, NoCovariate, MaxTimePoint, "
                      "TIMEFILE, DESIGNFILE, MASK, IMAGELIST, NCONSTRAINT, CONSTRAINTFILE, OUTDIR, "
                      "VolDim1, VolDim2, VolDim3), got %d",
                      torva::NoHostArgument, nrhs);
  for (int i = 0; i < torva::NoHostArgument; ++i) {
    const mxArray *a = prhs[i];
    // The types are settled here because mex_scalar and mex_text convert whatever they are given.
    if (torva::host_argument_is_text(i)) {
      if (!mxIsChar(a) || mxGetM(a) > 1)
        mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                          "argument %d (%s) must be a character row vector", i + 1, torva::host_argument_name(i));
    } else if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxGetNumberOfElements(a) != 1) {
      mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                        "argument %d (%s) must be a real numeric scalar", i + 1, torva::host_argument_name(i));
    }
  }

  // Set before mex_options, which reads the option texts through Args.
  Args = prhs;
  torva::RunOptions options;
  {
    char *error = nullptr;
    if (!mex_options(nrhs, prhs, options, &error)) {
      Args = nullptr;
      mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage), "%s", error ? error : "bad option");
    }
  }
  // Quiet wins over progress: with both set, the operations without a progress line are used.
  torva::set_host(options.progress && !options.quiet ? &MexOpsProgress : &MexOps);
  // Every object of the run is gone when run_analysis returns or unwinds out of it; the host
  // error is raised only after that, outside every C++ scope that owns storage.
  const char *error_id = nullptr;
  // Held in host memory because it must outlast the exception whose text it copies.
  char *error_message = nullptr;
  try {
    torva::run_analysis(options);
  } catch (const torva::RunStop &stop) {
    error_id = mex_error_id(stop.kind);
    error_message = host_copy(stop.message.data());
  } catch (const std::bad_alloc &e) {
    error_id = mex_error_id(torva::StopKind::Memory);
    error_message = host_copy(e.what());
  } catch (...) {
    error_id = mex_error_id(torva::StopKind::Internal);
    error_message = nullptr;
  }
  // Both pointers are cleared before the error is raised, since control does not come back
  // afterwards and the next call must not find this call's arguments.
  torva::set_host(nullptr);
  Args = nullptr;
  // The fixed text serves for an exception of unknown type and for a message that could not be
  // copied.
  if (error_id) mexErrMsgIdAndTxt(error_id, "%s", error_message ? error_message : "torva stopped");
}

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

// One call of the module: the context of its host operations. args: the fourteen arguments
// of an analysis call; table: the table run whose arguments a table call's analysis takes
// instead; line: the progress line ('Progress', true).
struct MexCall {
  const mxArray **args = nullptr;
  const torva::TableRun *table = nullptr;
  torva::frontend::ProgressLine line;
};

MexCall &call_of(void *context) { return *static_cast<MexCall *>(context); }

// Copies text, terminator included, into host memory, so that a message outlives the Text or
// exception it came from. The result is null when mxMalloc gives null, which is why the places
// that raise an error keep a fixed fallback text.
char *host_copy(const char *text) {
  const std::size_t n = std::strlen(text);
  char *copy = static_cast<char *>(mxMalloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// A character array's text in host memory (release with mxFree).
char *mex_string(const mxArray *a) {
  const std::size_t n = mxGetN(a);
  char *text = static_cast<char *>(mxCalloc(n + 1, 1));
  mxGetString(a, text, n + 1);
  return text;
}

double mex_scalar(void *context, int index) {
  const MexCall &call = call_of(context);
  return call.table ? call.table->numbers[static_cast<std::size_t>(index)] : mxGetScalar(call.args[index]);
}

char *mex_text(void *context, int index) {
  const MexCall &call = call_of(context);
  return call.table ? host_copy(call.table->texts[static_cast<std::size_t>(index)].data()) : mex_string(call.args[index]);
}

void mex_print(void *, const char *text) { mexPrintf("%s", text); }

// Diagnostics reach the Octave/MATLAB console, as the console text does.
void mex_diagnostic(void *, torva::DiagnosticLevel, const char *text) { mexPrintf("%s", text); }

void mex_pause(void *) { mexCallMATLAB(0, nullptr, 0, nullptr, "pause"); }

void mex_progress(void *context, const char *what, long done, long total) {
  torva::frontend::progress_line(call_of(context).line, what, done, total);
}

void *mex_malloc(std::size_t bytes) { return mxMalloc(bytes); }
void *mex_calloc(std::size_t count, std::size_t size) { return mxCalloc(count, size); }
void mex_free(void *block) { mxFree(block); }

// The host operations of call, with the progress line when asked for.
torva::HostOps mex_ops(MexCall &call, const torva::RunOptions &options) {
  return torva::HostOps{&call,      mex_print, mex_pause,
                        mex_scalar, mex_text,  mex_malloc,
                        mex_calloc, mex_free,  options.progress && !options.quiet ? mex_progress : nullptr,
                        mex_diagnostic};
}

// Runs body() for run; the error identifier to raise (null when it returned) with its reason
// in reason. A fatal numeric error's lines are shown first (show_numeric_stop).
template <typename Body>
const char *mex_outcome(const torva::Run &run, const Body &body, torva::Text &reason) {
  try {
    body();
    return nullptr;
  } catch (torva::RunStop &stop) {
    torva::show_numeric_stop(run, stop);
    torva::text_printf(reason, "%s", stop.message.data());
    return mex_error_id(stop.kind);
  } catch (const std::bad_alloc &e) {
    torva::text_printf(reason, "%s", e.what());
    return mex_error_id(torva::StopKind::Memory);
  } catch (...) {
    torva::text_printf(reason, "torva stopped");
    return mex_error_id(torva::StopKind::Internal);
  }
}

// The name-value pairs after the fourteen arguments into options; false with the reason
// (in host memory) in *error.
bool mex_options(int nrhs, const mxArray *prhs[], torva::RunOptions &options, char **error) {
  torva::Text reason;
  if (!torva::options_from_environment(options, reason)) {
    *error = host_copy(reason.data());
    return false;
  }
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
    char *text = mex_string(name);
    const torva::OptionInfo *option = torva::find_option(text, true);
    torva::Text source;
    torva::text_printf(source, "option '%s'", text);
    mxFree(text);
    bool ok = option != nullptr;
    if (!option) {
      torva::text_printf(reason, "unknown %s", source.data());
    } else if (mxIsChar(value) && mxGetM(value) <= 1) {
      char *v = mex_string(value);
      ok = torva::set_option_text(options, *option, v, source.data(), reason);
      mxFree(v);
    } else if ((mxIsNumeric(value) || mxIsLogical(value)) && !mxIsComplex(value) &&
               mxGetNumberOfElements(value) == 1) {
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
void option_word(torva::Text &word, const torva::OptionInfo &o, const mxArray *value) {
  if (is_char_row(value)) {
    char *v = mex_string(value);
    torva::text_printf(word, "--%s=%s", o.name, v);
    mxFree(v);
    return;
  }
  const double x = mxGetScalar(value);
  if (o.kind == torva::OptionKind::Choice) {
    const char *c = o.choices;
    for (int k = 1; k < static_cast<int>(x) && std::strchr(c, '|'); ++k) c = std::strchr(c, '|') + 1;
    const char *bar = std::strchr(c, '|');
    torva::text_printf(word, "--%s=%.*s", o.name, static_cast<int>(bar ? bar - c : static_cast<long>(std::strlen(c))), c);
  } else if (o.kind == torva::OptionKind::Bool) {
    torva::text_printf(word, "--%s=%s", o.name, x != 0.0 ? "true" : "false");
  } else {
    torva::text_printf(word, "--%s=%.17g", o.name, x);
  }
}

// torva('table', TABLE, MASK, OUTDIR, 'Model', MODEL, 'Test', TEST, ...): the study from a
// table (table/table.h), written to OUTDIR/study/ with command.txt, then analysed as its
// fourteen arguments, which the call's host operations hand to the run.
// One table call; returns the error to raise (id null when none), every object of the call
// released. message is in host memory.
const char *table_call(int nrhs, const mxArray *prhs[], char **message) {
  const char *id = nullptr;
  torva::Text reason;
  std::vector<char *> held;  // texts in host memory, released at the end
  std::vector<const mxArray *> run_pairs(torva::NoHostArgument, prhs[0]);
  std::vector<torva::Text> option_words;
  torva::TableRequest request;
  int dims[3] = {0, 0, 0};
  bool have_dims = false;
  for (int i = 1; i <= 3 && !id; ++i)
    if (!is_char_row(prhs[i])) {
      id = mex_error_id(torva::StopKind::Usage);
      torva::text_printf(reason, "argument %d (%s) must be a character row vector", i + 1,
                         i == 1 ? "TABLE" : i == 2 ? "MASK" : "OUTDIR");
    }
  for (int i = 4; i + 1 < nrhs && !id; i += 2) {
    if (!is_char_row(prhs[i])) {
      id = mex_error_id(torva::StopKind::Usage);
      torva::text_printf(reason, "argument %d must be an option name (a character row vector)", i + 1);
      break;
    }
    char *name = mex_string(prhs[i]);
    held.push_back(name);
    const mxArray *value = prhs[i + 1];
    const bool text_value = is_char_row(value);
    if (same_name(name, "Model") || same_name(name, "Test") || same_name(name, "Reference")) {
      if (!text_value) {
        id = mex_error_id(torva::StopKind::Usage);
        torva::text_printf(reason, "option '%s': the value must be a character row vector", name);
        break;
      }
      char *v = mex_string(value);
      held.push_back(v);
      if (same_name(name, "Model")) request.model = v;
      if (same_name(name, "Test")) request.test = v;
      if (same_name(name, "Reference")) {
        if (!std::strchr(v, '=')) {
          id = mex_error_id(torva::StopKind::Usage);
          torva::text_printf(reason, "option 'Reference' needs COLUMN=LEVEL, got '%s'", v);
          break;
        }
        request.references.push_back(v);
      }
    } else if (same_name(name, "Component")) {
      const double k = mxIsNumeric(value) && mxGetNumberOfElements(value) == 1 ? mxGetScalar(value) : -1.0;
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
      if (const torva::OptionInfo *o = torva::find_option(name, true)) {
        option_words.emplace_back();
        option_word(option_words.back(), *o, value);
      }
    }
  }
  torva::RunOptions options;
  if (!id) {
    char *error = nullptr;
    if (!mex_options(static_cast<int>(run_pairs.size()), run_pairs.data(), options, &error)) {
      id = mex_error_id(torva::StopKind::Usage);
      torva::text_printf(reason, "%s", error ? error : "bad option");
      if (error) mxFree(error);
    }
  }
  if (!id) {
    std::vector<const char *> words{"torva"};
    for (const torva::Text &w : option_words) words.push_back(w.data());
    char *paths[3] = {mex_string(prhs[1]), mex_string(prhs[2]), mex_string(prhs[3])};
    for (char *p : paths) held.push_back(p);
    // The table's reading and the study's writing serve a run of their own; the analysis then
    // takes the table run's arguments.
    MexCall call;
    const torva::HostOps ops = mex_ops(call, options);
    torva::TableRun table;
    {
      const torva::Run prep(&ops);
      id = mex_outcome(
          prep,
          [&] {
            torva::prepare_table_run(prep, paths[0], paths[1], paths[2], request, have_dims ? dims : nullptr, words,
                                     table);
          },
          reason);
    }
    if (!id) {
      call.table = &table;
      torva::Run run(&ops);
      id = mex_outcome(run, [&] { torva::run_analysis(run, options); }, reason);
    }
  }
  for (char *h : held) mxFree(h);
  *message = id ? host_copy(reason.data()) : nullptr;
  return id;
}

// One analysis call on the fourteen arguments in prhs; returns the error to raise (id null when
// none) once every object of the run is gone, message in host memory.
const char *analysis_call(const mxArray *prhs[], const torva::RunOptions &options, char **message) {
  torva::Text reason;
  const char *id;
  {
    MexCall call;
    call.args = prhs;
    const torva::HostOps ops = mex_ops(call, options);
    torva::Run run(&ops);
    id = mex_outcome(run, [&] { torva::run_analysis(run, options); }, reason);
  }
  *message = id ? host_copy(reason.data()) : nullptr;
  return id;
}

}  // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  (void)nlhs;
  (void)plhs;
  if (is_table_call(nrhs, prhs)) {
    if (nrhs < 4 || nrhs % 2 != 0)
      mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                        "torva('table', TABLE, MASK, OUTDIR, 'Model', MODEL, 'Test', TEST, ...) expects the three "
                        "texts and then name-value pairs, got %d arguments",
                        nrhs);
    char *message = nullptr;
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
    if (torva::host_argument_is_text(i)) {
      if (!mxIsChar(a) || mxGetM(a) > 1)
        mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                          "argument %d (%s) must be a character row vector", i + 1, torva::host_argument_name(i));
    } else if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxGetNumberOfElements(a) != 1) {
      mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage),
                        "argument %d (%s) must be a real numeric scalar", i + 1, torva::host_argument_name(i));
    }
  }

  torva::RunOptions options;
  {
    char *error = nullptr;
    if (!mex_options(nrhs, prhs, options, &error))
      mexErrMsgIdAndTxt(mex_error_id(torva::StopKind::Usage), "%s", error ? error : "bad option");
  }
  char *message = nullptr;
  const char *id = analysis_call(prhs, options, &message);
  if (id) mexErrMsgIdAndTxt(id, "%s", message ? message : "torva stopped");
}

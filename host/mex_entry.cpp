// The MEX entry: the only file that includes the host's header. It turns the fourteen host
// arguments into the host operations the driver calls, and turns every stop of the run into
// a host error raised after the run log is closed and every array is released, so that the
// host process survives any failed run.
#include <cstring>
#include <new>

#include "mex.h"

#include "driver/driver.h"
#include "host/progress_line.inc"

namespace {

void *host_block(std::size_t bytes) { return mxMalloc(bytes); }
void host_release(void *block) { mxFree(block); }

const mxArray **Args = nullptr;

char *host_copy(const char *text) {
  const std::size_t n = std::strlen(text);
  char *copy = static_cast<char *>(mxMalloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

double mex_scalar(int index) { return mxGetScalar(Args[index]); }

char *mex_text(int index) {
  const std::size_t n = mxGetN(Args[index]);
  char *text = static_cast<char *>(mxCalloc(n + 1, 1));
  mxGetString(Args[index], text, n + 1);
  return text;
}

void mex_print(const char *text) { mexPrintf("%s", text); }

void mex_pause() { mexCallMATLAB(0, nullptr, 0, nullptr, "pause"); }

void *mex_malloc(std::size_t bytes) { return mxMalloc(bytes); }
void *mex_calloc(std::size_t count, std::size_t size) { return mxCalloc(count, size); }
void mex_free(void *block) { mxFree(block); }

const torva::HostOps MexOps = {mex_print,  mex_pause,  mex_scalar, mex_text,
                               mex_malloc, mex_calloc, mex_free,   nullptr};
// The same with the progress line ('Progress', true).
const torva::HostOps MexOpsProgress = {mex_print,  mex_pause,  mex_scalar, mex_text,
                                       mex_malloc, mex_calloc, mex_free,   progress_line};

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
    char *text = mex_text(i);
    const torva::OptionInfo *option = torva::find_option(text, true);
    torva::Text source;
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

}  // namespace

#include "host/alloc_ops.inc"

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  (void)nlhs;
  (void)plhs;
  if (nrhs < torva::NoHostArgument)
    mexErrMsgIdAndTxt("TORVA:usage",
                      "torva expects %d arguments (DimSPD, NoSubject, NoCovariate, MaxTimePoint, "
                      "TIMEFILE, DESIGNFILE, MASK, IMAGELIST, NCONSTRAINT, CONSTRAINTFILE, OUTDIR, "
                      "VolDim1, VolDim2, VolDim3), got %d",
                      torva::NoHostArgument, nrhs);
  for (int i = 0; i < torva::NoHostArgument; ++i) {
    const mxArray *a = prhs[i];
    if (torva::host_argument_is_text(i)) {
      if (!mxIsChar(a) || mxGetM(a) > 1)
        mexErrMsgIdAndTxt("TORVA:usage", "argument %d (%s) must be a character row vector", i + 1,
                          torva::host_argument_name(i));
    } else if (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) || mxGetNumberOfElements(a) != 1) {
      mexErrMsgIdAndTxt("TORVA:usage", "argument %d (%s) must be a real numeric scalar", i + 1,
                        torva::host_argument_name(i));
    }
  }

  Args = prhs;
  torva::RunOptions options;
  {
    char *error = nullptr;
    if (!mex_options(nrhs, prhs, options, &error)) {
      Args = nullptr;
      mexErrMsgIdAndTxt("TORVA:usage", "%s", error ? error : "bad option");
    }
  }
  torva::set_host(options.progress && !options.quiet ? &MexOpsProgress : &MexOps);
  // Every object of the run is gone when run_analysis returns or unwinds out of it; the host
  // error is raised only after that, outside every C++ scope that owns storage.
  const char *error_id = nullptr;
  char *error_message = nullptr;
  try {
    torva::run_analysis(options);
  } catch (const torva::RunStop &stop) {
    error_id = stop.id;
    error_message = host_copy(stop.message.data());
  } catch (const std::bad_alloc &e) {
    error_id = "TORVA:memory";
    error_message = host_copy(e.what());
  } catch (...) {
    error_id = "TORVA:internal";
    error_message = nullptr;
  }
  torva::set_host(nullptr);
  Args = nullptr;
  if (error_id) mexErrMsgIdAndTxt(error_id, "%s", error_message ? error_message : "torva stopped");
}

// The MEX entry: the only file that includes the host's header. It turns the fourteen host
// arguments into the host operations the driver calls, and turns every stop of the run into
// a host error raised after the run log is closed and every array is released, so that the
// host process survives any failed run.
#include <cstring>
#include <new>

#include "mex.h"

#include "driver/driver.h"

namespace {

void *host_block(std::size_t bytes) { return mxMalloc(bytes); }
void host_release(void *block) { mxFree(block); }

const mxArray **Args = nullptr;

// A stop of the run on its way out to the entry point. The message lives in host memory,
// which the host reclaims itself once the error has been raised.
struct RunStop {
  int status;
  const char *id;
  char *message;
};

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

[[noreturn]] void mex_stop(int status, const char *id, const char *message) {
  throw RunStop{status, id, host_copy(message)};
}

void *mex_malloc(std::size_t bytes) { return mxMalloc(bytes); }
void *mex_calloc(std::size_t count, std::size_t size) { return mxCalloc(count, size); }
void mex_free(void *block) { mxFree(block); }

const torva::HostOps MexOps = {mex_print, mex_pause,  mex_scalar, mex_text,
                               mex_malloc, mex_calloc, mex_free,   mex_stop};

}  // namespace

#include "host/alloc_ops.inc"

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]) {
  (void)nlhs;
  (void)plhs;
  if (nrhs != torva::NoHostArgument)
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
  torva::set_host(&MexOps);
  const char *error_id = nullptr;
  char *error_message = nullptr;
  try {
    torva::run_analysis();
  } catch (const RunStop &stop) {
    error_id = stop.id;
    error_message = stop.message;
  } catch (const std::bad_alloc &e) {
    error_id = "TORVA:memory";
    error_message = host_copy(e.what());
  } catch (...) {
    error_id = "TORVA:internal";
    error_message = nullptr;
  }
  if (error_id) torva::abandon_run();
  torva::set_host(nullptr);
  Args = nullptr;
  if (error_id) mexErrMsgIdAndTxt(error_id, "%s", error_message ? error_message : "torva stopped");
}

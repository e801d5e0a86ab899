// The outcome tables of the stand-alone programs, the MEX module and the Python module, and
// the stand-alone program's handling of an exception that is no stop.
#include "frontend/frontend.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using torva::StopKind;

TEST(Outcomes, EachKindHasTheStatusIdentifierAndExceptionScriptsMatch) {
  struct Case {
    StopKind kind;
    int status;
    const char *mex_id;
    const char *python;
  };
  const Case cases[] = {
      {StopKind::Usage, 2, "TORVA:usage", "ValueError"},
      {StopKind::Input, 1, "TORVA:input", "ValueError"},
      {StopKind::Output, 1, "TORVA:output", "OSError"},
      {StopKind::Memory, 1, "TORVA:memory", "MemoryError"},
      {StopKind::Fatal, 1, "TORVA:fatal", "ValueError"},
      {StopKind::Cancelled, 1, "TORVA:cancelled", "KeyboardInterrupt"},
      {StopKind::Interrupted, 130, "TORVA:cancelled", "KeyboardInterrupt"},
      {StopKind::Internal, 1, "TORVA:internal", "RuntimeError"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mex_id);
    EXPECT_EQ(torva::frontend::exit_status(c.kind, 2), c.status);
    EXPECT_STREQ(torva::frontend::mex_error_id(c.kind), c.mex_id);
    EXPECT_STREQ(torva::frontend::python_exception(c.kind), c.python);
  }
  EXPECT_EQ(torva::frontend::exit_status(StopKind::Interrupted, 15), 143);  // SIGTERM
}

// Whatever ends the run, the program gets a status and standard error says why; nothing
// reaches std::terminate. A fatal numeric error's lines reach the run's console and
// diagnostics (standard error for the stand-alone defaults) once, as the stop is handled.
TEST(Outcomes, StandAloneTurnsEveryExceptionIntoAStatusAndAMessage) {
  struct Case {
    const char *name;
    void (*body)();
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"complete", [] {}, 0, "", ""},
      {"a stop (its message is on the console already)",
       [] { torva::stop_run(StopKind::Output, "Cannot write"); }, 1, "", ""},
      {"a fatal numeric error", [] { torva::stop_numeric(StopKind::Memory, "allocation failure in fvector()"); }, 1,
       "allocation failure in fvector()",
       "Numerical Recipes run-time error...\nallocation failure in fvector()\n...now exiting to system...\n"},
      {"exhausted memory", [] { throw std::bad_alloc(); }, 1, "", "torva: std::bad_alloc\n"},
      {"a standard exception", [] { throw std::length_error("vector::reserve"); }, 1, "",
       "torva: unexpected error: vector::reserve\n"},
      {"anything else", [] { throw 42; }, 1, "", "torva: unexpected error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const torva::Run run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = torva::frontend::standalone_outcome(run, c.body);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, c.status);
  }
}

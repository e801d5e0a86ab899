// The outcome tables of the stand-alone programs and the MEX module, and the stand-alone
// program's handling of an exception that is no stop.
#include "host/outcomes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using torva::StopKind;

TEST(Outcomes, EachKindHasTheStatusAndIdentifierScriptsMatch) {
  struct Case {
    StopKind kind;
    int status;
    const char *mex_id;
  };
  const Case cases[] = {
      {StopKind::Usage, 2, "TORVA:usage"},          {StopKind::Input, 1, "TORVA:input"},
      {StopKind::Output, 1, "TORVA:output"},        {StopKind::Memory, 1, "TORVA:memory"},
      {StopKind::Fatal, 1, "TORVA:fatal"},          {StopKind::Cancelled, 1, "TORVA:cancelled"},
      {StopKind::Interrupted, 130, "TORVA:cancelled"}, {StopKind::Internal, 1, "TORVA:internal"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mex_id);
    EXPECT_EQ(torva_host::exit_status(c.kind, 2), c.status);
    EXPECT_STREQ(torva_host::mex_error_id(c.kind), c.mex_id);
  }
  EXPECT_EQ(torva_host::exit_status(StopKind::Interrupted, 15), 143);  // SIGTERM
}

// Whatever ends the run, the program gets a status and standard error says why; nothing
// reaches std::terminate.
TEST(Outcomes, StandAloneTurnsEveryExceptionIntoAStatusAndAMessage) {
  struct Case {
    const char *name;
    void (*run)();
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"complete", [] {}, 0, ""},
      {"a stop (its message is on the console already)",
       [] { torva::stop_run(StopKind::Output, "Cannot write"); }, 1, ""},
      {"exhausted memory", [] { throw std::bad_alloc(); }, 1, "torva: std::bad_alloc\n"},
      {"a standard exception", [] { throw std::length_error("vector::reserve"); }, 1,
       "torva: unexpected error: vector::reserve\n"},
      {"anything else", [] { throw 42; }, 1, "torva: unexpected error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const int status = torva_host::standalone_outcome(c.run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, c.status);
  }
}

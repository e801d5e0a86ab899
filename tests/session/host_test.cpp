/*
 * Drives the error and output side of a run: stops thrown as RunStop, console text sent through
 * HostOps, the run log, and partial files removed on an interrupt. Most tests build a Run, give it
 * a log in a temporary directory, provoke a stop or an interrupt, then read the files back from
 * disk. The global allocation operators are replaced for the whole test program, and a flag shared
 * with one test makes them fail on demand. Console text captured by the plain print function
 * gathers in one shared string, so a test that uses it must clear it first.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "arrays/arrays.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"

using namespace torva;

using torva_tests::FileSizeLimit;

namespace {

TEST(Host, StopsCarryStatusIdAndACopyOfTheMessage) {
  Text message;
  text_printf(message, "Cannot open the %s: %s", "design matrix file", "/x/y");
  try {
    stop_run(StopKind::Input, message.data());
    FAIL() << "stop_run returned";
  } catch (const RunStop &stop) {
    message.assign(message.size(), 'x');  // the stop does not borrow the caller's text
    EXPECT_EQ(stop.kind, StopKind::Input);
    EXPECT_STREQ(stop.message.data(), "Cannot open the design matrix file: /x/y");
  }
}

// The stop leaves the try block while the log scope and the file are both alive, so their
// destructors have run by the time the empty handler is entered. The checks below therefore see
// only what unwinding did.
TEST(Host, UnwindingClosesTheRunLogAndFiles) {
  const torva_tests::TempDir dir("base_test");
  const std::string log = dir.path() + "/log.txt", data = dir.path() + "/data.txt";
  torva::Run run;
  try {
    RunLogScope scope(run);
    ASSERT_TRUE(run_log_open(run, log.c_str()));
    run_log_line(run, "line %d", 1);
    File f(data.c_str(), "w");
    std::fputs("kept", f.f());
    stop_run(StopKind::Fatal, "stopped");
  } catch (const RunStop &) {
  }
  EXPECT_FALSE(run_log_is_open(run));
  std::FILE *in = std::fopen(log.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, in), 7u);
  EXPECT_STREQ(buf, "line 1\n");
  std::fclose(in);
  in = std::fopen(data.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // Only the count is compared, because the buffer still holds the tail of the earlier read: after
  // "kept" it reads "kept 1\n".
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, in), 4u);  // flushed by the owner's close
  std::fclose(in);
}

// ---- Stops and the run log when things fail ------------------------------------------------

// While set, every global allocation of this test program fails: a stop must still be formed,
// printed and thrown.
bool RefuseAllocation = false;

// Out of line, so that the compiler does not pair the operators below with the heap
// routines they wrap.
[[gnu::noinline]] void *take_block(std::size_t n) {
  if (RefuseAllocation) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure here, so an empty request takes one
  // byte.
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void give_block(void *p) { std::free(p); }

}  // namespace (reopened below for the tests)

// Replacement operators must stand at global scope, which is why the unnamed namespace is closed
// around them.
void *operator new(std::size_t n) { return take_block(n); }
void *operator new[](std::size_t n) { return take_block(n); }
// Releasing ignores the refusal flag, so blocks taken earlier can still be freed while new ones
// are refused.
void operator delete(void *p) noexcept { give_block(p); }
void operator delete[](void *p) noexcept { give_block(p); }
void operator delete(void *p, std::size_t) noexcept { give_block(p); }
void operator delete[](void *p, std::size_t) noexcept { give_block(p); }

namespace {

std::string Printed;
// The context is ignored: every run given this operation appends to the same string.
void capture_print(void *, const char *text) { Printed += text; }

TEST(Host, StopsPrintAndThrowWithoutTheHeap) {
  HostOps ops = standalone_host();
  ops.print = capture_print;
  torva::Run run(&ops);
  Printed.clear();
  // Room is taken in advance because the append in capture_print would otherwise need the heap
  // while it is refused; the message is 33 characters.
  Printed.reserve(4096);
  testing::internal::CaptureStderr();
  // Declared outside the try blocks so that the results can be compared after allocation works
  // again.
  std::string message;
  int kind = -1;
  RefuseAllocation = true;
  try {
    try {
      fatal_error("allocation failure 2 in dmatrix()");
    } catch (RunStop &stop) {
      show_numeric_stop(run, stop);  // as the first handler that holds the run does
      EXPECT_FALSE(stop.numeric);
      show_numeric_stop(run, stop);  // shown once
      // Rethrows the same object, caught by reference above, so the outer handler sees it with its
      // numeric flag already cleared.
      throw;
    }
  } catch (const RunStop &stop) {
    // Allocation must work again before the message is copied into a std::string on the lines
    // below.
    RefuseAllocation = false;
    kind = static_cast<int>(stop.kind);
    message = stop.message.data();
  } catch (...) {
    RefuseAllocation = false;
    ADD_FAILURE() << "the stop did not arrive as a RunStop";
  }
  // Covers the path on which nothing was thrown; reading the captured text and reporting a failure
  // need the heap.
  RefuseAllocation = false;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Numerical Recipes run-time error...\nallocation failure 2 in dmatrix()\n...now exiting to system...\n");
  EXPECT_EQ(Printed, "allocation failure 2 in dmatrix()");
  EXPECT_EQ(kind, static_cast<int>(StopKind::Fatal));
  EXPECT_EQ(message, "allocation failure 2 in dmatrix()");
}

TEST(Host, LongStopMessagesAndConsoleTextAreKeptOrCut) {
  const std::string long_path(3000, 'p'), too_long(StopText::Capacity + 10, 'q');
  HostOps ops = standalone_host();
  ops.print = capture_print;
  torva::Run run(&ops);
  Printed.clear();
  host_printf(run, "%s|%d", long_path.c_str(), 7);  // beyond the stack buffer: whole
  EXPECT_EQ(Printed, long_path + "|7");
  try {
    stop_run(StopKind::Input, long_path.c_str());
  } catch (const RunStop &stop) {
    EXPECT_EQ(stop.message.data(), long_path);
  }
  try {
    stop_run(StopKind::Input, too_long.c_str());
  } catch (const RunStop &stop) {
    const std::string kept = stop.message.data();
    // One place of the capacity is left for the terminator, and the cut is marked by three dots
    // within the kept length.
    EXPECT_EQ(kept.size(), StopText::Capacity - 1);
    EXPECT_EQ(kept.substr(kept.size() - 4), "q...");
  }
}

// Opens the file afresh at each call, so it sees only what has reached the file; one that cannot
// be opened gives an empty string.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Host, RunLogLinesReachTheFileAsTheyAreWritten) {
  const torva_tests::TempDir dir("base_test");
  const std::string log = dir.path() + "/log.txt";
  torva::Run run;
  RunLogScope scope(run);
  ASSERT_TRUE(run_log_open(run, log.c_str()));
  run_log_raw(run, "raw %d\n", 2);
  const std::string long_line(5000, 'x');  // beyond the stack buffer: whole
  run_log_line(run, "%s", long_line.c_str());
  // A second handle reads while the log is still open, so text held back in the writer's buffer
  // would be missing here.
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "raw 2\n" + long_line + "\n");
}

TEST(Host, RunLogThatCannotBeWrittenStopsTheRunWithTheReason) {
  const torva_tests::TempDir dir("base_test");
  const std::string log = dir.path() + "/log.txt";
  torva::Run run;
  RunLogScope scope(run);
  ASSERT_TRUE(run_log_open(run, log.c_str()));
  const std::string message = "Cannot write the run log " + log + ": File too large";
  testing::internal::CaptureStdout();
  {
    FileSizeLimit none(0);  // the first byte is past the limit (a full disk, as far as the log can tell)
    ASSERT_TRUE(none.ok());
    try {
      run_log_line(run, "Output directory:%s", "/x");
      ADD_FAILURE() << "no stop";
    } catch (const RunStop &stop) {
      EXPECT_EQ(stop.kind, StopKind::Output);
      EXPECT_EQ(stop.message.data(), message);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), message + "\n");
  EXPECT_FALSE(run_log_is_open(run));
  run_log_line(run, "no longer written");  // and no second stop
}

TEST(Host, InterruptWritesItsLineAndRemovesEveryPartialFile) {
  const torva_tests::TempDir dir("base_test");
  const std::string log = dir.path() + "/log.txt", partial = dir.path() + "/BetaMA_h1_P1.dat.partial",
                    twin = dir.path() + "/BetaMA_h1_P1.nii.gz.partial", page = dir.path() + "/report.html.partial";
  torva::Run run;
  RunLogScope scope(run);
  ASSERT_TRUE(run_log_open(run, log.c_str()));
  run_log_line(run, "END OF STEP 1: Carry out voxel-wise Wald test.");
  for (const std::string &p : {partial, twin, page}) std::ofstream(p) << "half";
  // The returned number identifies the entry for partial_file_clear; a negative one means it was
  // not registered.
  const int first = partial_file_set(run, partial.c_str()), second = partial_file_set(run, twin.c_str());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  partial_file_clear(run, partial_file_set(run, page.c_str()));  // complete: no longer the handler's
  run_interrupted(run, "SIGTERM");
  partial_file_clear(run, first);
  partial_file_clear(run, second);
  run_log_discard(run);
  EXPECT_EQ(read_text(log), "END OF STEP 1: Carry out voxel-wise Wald test.\n"
                            "INTERRUPTED: the run was stopped by SIGTERM before it completed.\n");
  EXPECT_NE(access(partial.c_str(), F_OK), 0);
  EXPECT_NE(access(twin.c_str(), F_OK), 0);
  EXPECT_EQ(access(page.c_str(), F_OK), 0);
}

// Files of the output folder are created anew, never written through what stands at the name.
TEST(Host, OutputFilesAreCreatedAnewNeverThroughALink) {
  const torva_tests::TempDir dir("base_test");
  const std::string elsewhere = dir.path() + "/elsewhere.txt", name = dir.path() + "/TORVA_run_log.txt";
  std::ofstream(elsewhere) << "keep";
  struct Case {
    const char *what;
    bool hard;
  };
  for (const Case c : {Case{"symbolic link", false}, Case{"hard link", true}}) {
    SCOPED_TRACE(c.what);
    // Clears the file left by the previous case, since link and symlink fail on an existing name.
    // On the first pass there is nothing to remove and the result is ignored.
    unlink(name.c_str());
    ASSERT_EQ(c.hard ? link(elsewhere.c_str(), name.c_str()) : symlink(elsewhere.c_str(), name.c_str()), 0);
    torva::Run run;
    RunLogScope scope(run);
    ASSERT_TRUE(run_log_open(run, name.c_str()));
    run_log_line(run, "line");
    run_log_close(run);
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_EQ(read_text(name), "line\n");
    struct stat st;
    // lstat does not follow links, so a symbolic link still standing at the name would fail the
    // next check. For the hard link, it is the unchanged "keep" that shows the difference.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  // A directory, or a device, is never removed.
  const std::string sub = dir.path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(create_fresh_file(sub.c_str()), -1);
  // errno is compared directly after the call, before another library call can overwrite it.
  EXPECT_EQ(errno, EISDIR);
  if (access("/dev/null", F_OK) == 0) {
    EXPECT_EQ(create_fresh_file("/dev/null"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(access("/dev/null", F_OK), 0);
  }
}

// Two runs of one process keep everything of their own: each its console (through its host's
// context), its run log and its files, interleaved line by line; an interrupt of one touches
// only its log and its partial files.
TEST(Host, TwoRunsKeepTheirOwnConsolesLogsAndFiles) {
  const torva_tests::TempDir dir("base_test");
  struct Sink {
    std::string text;
  };
  Sink console[2];
  HostOps ops[2] = {standalone_host(), standalone_host()};
  for (int i = 0; i < 2; ++i) {
    // Both hosts use the same print code; the context alone decides which sink receives the text.
    ops[i].context = &console[i];
    ops[i].print = [](void *context, const char *text) { static_cast<Sink *>(context)->text += text; };
  }
  torva::Run a(&ops[0]), b(&ops[1]);
  // Different values make a mix-up visible in the logs: "a 1 of 3" against "b 1 of 5".
  a.NoParam = 3;
  b.NoParam = 5;
  const std::string log_a = dir.path() + "/a.txt", log_b = dir.path() + "/b.txt",
                    part_a = dir.path() + "/a.partial", part_b = dir.path() + "/b.partial";
  RunLogScope scope_a(a), scope_b(b);
  ASSERT_TRUE(run_log_open(a, log_a.c_str()));
  ASSERT_TRUE(run_log_open(b, log_b.c_str()));
  for (int line = 1; line <= 2; ++line) {
    run_log_line(a, "a %d of %d", line, a.NoParam);
    run_log_line(b, "b %d of %d", line, b.NoParam);
    host_printf(a, "A%d", line);
    host_printf(b, "B%d", line);
  }
  for (const std::string &p : {part_a, part_b}) std::ofstream(p) << "half";
  ASSERT_GE(partial_file_set(a, part_a.c_str()), 0);
  ASSERT_GE(partial_file_set(b, part_b.c_str()), 0);
  run_interrupted(a, "SIGINT");
  run_log_close(b);
  // The interrupt leaves its own run's log open, so it is let go with run_log_discard before being
  // read, while the other log was closed normally.
  EXPECT_TRUE(run_log_is_open(a));
  EXPECT_FALSE(run_log_is_open(b));
  run_log_discard(a);
  EXPECT_EQ(console[0].text, "A1A2");
  EXPECT_EQ(console[1].text, "B1B2");
  EXPECT_EQ(read_text(log_a), "a 1 of 3\na 2 of 3\nINTERRUPTED: the run was stopped by SIGINT before it completed.\n");
  EXPECT_EQ(read_text(log_b), "b 1 of 5\nb 2 of 5\n");
  EXPECT_NE(access(part_a.c_str(), F_OK), 0);
  EXPECT_EQ(access(part_b.c_str(), F_OK), 0);
}

}  // namespace

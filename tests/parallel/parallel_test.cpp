/*
 * Runs parallel_voxels over small voxel ranges with several worker counts and checks that the
 * outcome matches a single-threaded run. Loop bodies print through host_printf, and a temporary
 * host gathers that text and the progress calls in globals the tests read back afterwards.
 * Exceptions thrown in a body are caught around the loop, so the stop that surfaces can be
 * compared along with the text before it. Cancelling leaves a request pending across loops, so it
 * has to be cleared before voxels run again.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

using namespace torva;

namespace {

// Global because the host takes plain function pointers, which cannot carry a capture;
// CapturedHost empties it for each run.
std::string Console;
void capture_print(const char *text) { Console += text; }

struct ProgressCall {
  long done, total;
};
std::vector<ProgressCall> ProgressCalls;
void capture_progress(const char *, long done, long total) { ProgressCalls.push_back({done, total}); }

// Console and progress captured for the life of the object.
struct CapturedHost {
  // Starts from the current host's operations, so the ones not replaced below keep working.
  HostOps ops = host();
  CapturedHost() {
    Console.clear();
    ProgressCalls.clear();
    ops.print = capture_print;
    ops.progress = capture_progress;
    // The host is given the address of a member, so the destructor has to reset it before ops goes
    // away.
    set_host(&ops);
  }
  ~CapturedHost() { set_host(nullptr); }
};

const int WorkerCounts[] = {1, 2, 3, 8};

}  // namespace

TEST(ParallelVoxels, EveryVoxelOnceByOneOfTheWorkers) {
  struct Case {
    const char *name;
    int first, last, workers;
  };
  const Case cases[] = {
      {"one worker", 1, 10, 1},         {"uneven split", 1, 10, 3},
      {"more workers than voxels", 1, 5, 8}, {"empty range", 1, 0, 4},
      {"single voxel", 5, 5, 2},        {"offset range, several blocks per worker", 7, 400, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.last >= c.first ? c.last - c.first + 1 : 0;
    // The -1 marks a voxel no worker reached and fails the lower bound below. Workers write
    // without a lock because each voxel has its own element.
    std::vector<int> visits(static_cast<size_t>(n), 0), worker(static_cast<size_t>(n), -1);
    parallel_voxels(c.first, c.last, c.workers, [&](int v, int w) {
      ++visits[static_cast<size_t>(v - c.first)];
      worker[static_cast<size_t>(v - c.first)] = w;
    });
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(visits[static_cast<size_t>(i)], 1) << i;
      EXPECT_GE(worker[static_cast<size_t>(i)], 0);
      EXPECT_LT(worker[static_cast<size_t>(i)], c.workers);
    }
  }
}

TEST(ParallelVoxels, ConsoleTextComesOutInVoxelOrder) {
  for (int workers : WorkerCounts) {
    SCOPED_TRACE(workers);
    CapturedHost h;
    parallel_voxels(1, 400, workers, [](int v, int) {
      host_printf("%d", v);
      host_printf(";");
    });
    // Text printed by different workers must still read 1;2;3; and so on up to 400, with both
    // pieces of a voxel kept together.
    std::string want;
    for (int v = 1; v <= 400; ++v) want += std::to_string(v) + ";";
    EXPECT_EQ(Console, want);
  }
}

// A stop inside a worker: for every worker count, the text of the voxels up to the first
// stopping voxel (in voxel order) and that stop, exactly as in one thread.
TEST(ParallelVoxels, FirstStopInVoxelOrderIsRaisedWithTheTextBeforeIt) {
  // Fatal differs from Stop in the console text: its message is printed too, giving "5;stopped at
  // 5", whereas a plain stop leaves only "7;".
  enum Kind { Stop, Fatal, BadAlloc, Other };
  struct Case {
    const char *name;
    Kind kind;
    std::vector<int> stopping;  // voxels that stop
    std::string console;        // console text expected
    std::string what;           // message or exception text expected
  };
  const Case cases[] = {
      {"stop_run", Stop, {7}, "1;2;3;4;5;6;7;", "stopped at 7"},
      {"two stops, the earlier one wins", Stop, {31, 13}, "1;2;3;4;5;6;7;8;9;10;11;12;13;",
       "stopped at 13"},
      {"fatal numeric error", Fatal, {5}, "1;2;3;4;5;stopped at 5", "stopped at 5"},
      {"out of memory", BadAlloc, {9}, "1;2;3;4;5;6;7;8;9;", "std::bad_alloc"},
      {"any other exception", Other, {2}, "1;2;", "stopped at 2"},
  };
  for (const Case &c : cases) {
    for (int workers : WorkerCounts) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      CapturedHost h;
      std::string what = "no stop";
      // Stays -1 when what arrives is not a RunStop, as for bad_alloc and runtime_error.
      int kind = -1;
      const auto body = [&c](int v, int) {
        // Printed before the stop is decided, so the stopping voxel's own number belongs to the
        // expected text.
        host_printf("%d;", v);
        bool stops = false;
        for (int s : c.stopping) stops = stops || s == v;
        if (!stops) return;
        Text message;
        text_printf(message, "stopped at %d", v);
        if (c.kind == Stop) stop_run(StopKind::Input, message.data());
        if (c.kind == Fatal) fatal_error(message.data());
        if (c.kind == BadAlloc) throw std::bad_alloc();
        // Reached for Other; a stop_run or fatal_error that returned would also land here and fail
        // the kind check.
        throw std::runtime_error(message.data());
      };
      try {
        parallel_voxels(1, 300, workers, body);
      } catch (const RunStop &stop) {
        kind = static_cast<int>(stop.kind);
        what = stop.message.data();
      } catch (const std::exception &e) {
        what = e.what();
      }
      EXPECT_EQ(Console, c.console);
      EXPECT_EQ(what, c.what);
      EXPECT_EQ(kind, c.kind == Stop    ? static_cast<int>(StopKind::Input)
                      : c.kind == Fatal ? static_cast<int>(StopKind::Fatal)
                                        : -1);
    }
  }
}

TEST(ParallelVoxels, ProgressCountsEveryVoxelOfTheOpenStep) {
  for (int workers : WorkerCounts) {
    SCOPED_TRACE(workers);
    CapturedHost h;
    parallel_voxels(1, 10, workers, [](int, int) {});  // no step open: nothing shown
    EXPECT_TRUE(ProgressCalls.empty());
    progress_begin("step", 60);
    // The two loops share one step: 25 + 35 voxels make up its total of 60, so the count must
    // carry over between them.
    parallel_voxels(1, 25, workers, [](int, int) {});
    parallel_voxels(1, 35, workers, [](int, int) {});
    progress_end();
    // Opening, completion and clearing need at least three calls; asserted because size() - 2
    // below would wrap on a shorter list.
    ASSERT_GE(ProgressCalls.size(), 3u);
    EXPECT_EQ(ProgressCalls.front().done, 0);
    EXPECT_EQ(ProgressCalls.back().done, -1);
    EXPECT_EQ(ProgressCalls[ProgressCalls.size() - 2].done, 60);  // complete before clearing
    // Leaves out the last call, whose -1 would break the rising order.
    for (size_t i = 1; i + 1 < ProgressCalls.size(); ++i) {
      EXPECT_GE(ProgressCalls[i].done, ProgressCalls[i - 1].done);
      EXPECT_EQ(ProgressCalls[i].total, 60);
    }
  }
}

TEST(ParallelVoxels, CancelStopsTheLoopsUntilCleared) {
  for (int workers : WorkerCounts) {
    SCOPED_TRACE(workers);
    CapturedHost h;
    int kind = -1;
    // Requested in the middle of a loop (as a host's progress operation does): the loop stops
    // with the text of the voxels before it (on one worker; with more, a block that starts
    // after the request stops at once), and every later loop stops before its first voxel.
    for (int loop = 0; loop < 2; ++loop) {
      kind = -1;
      try {
        parallel_voxels(1, 300, workers, [](int v, int) {
          if (v == 4) request_cancel();
          if (v <= 4) host_printf("%d;", v);
        });
      } catch (const RunStop &stop) {
        kind = static_cast<int>(stop.kind);
      }
      EXPECT_EQ(kind, static_cast<int>(StopKind::Cancelled));
    }
    const std::string all = "1;2;3;4;";
    if (workers == 1) {
      EXPECT_EQ(Console, all);
    }
    // Accepts any leading part of the text, such as "1;2;" or nothing, but not a gap like "1;3;"
    // or anything beyond voxel 4.
    EXPECT_EQ(all.substr(0, Console.size()), Console);
    clear_cancel();
    int visited = 0;
    // One worker, so the plain counter needs no synchronisation.
    parallel_voxels(1, 5, 1, [&visited](int, int) { ++visited; });
    EXPECT_EQ(visited, 5);
  }
}

TEST(ParallelVoxels, AvailableCoresIsAtLeastOne) { EXPECT_GE(available_cores(), 1); }

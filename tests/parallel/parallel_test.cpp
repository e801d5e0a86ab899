#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

using namespace torva;

namespace {

struct ProgressCall {
  long done, total;
};

// A run whose console and progress are captured (through the host's context).
struct CapturedHost {
  std::string console;
  std::vector<ProgressCall> progress;
  HostOps ops = captured_ops(this);
  Run run{&ops};

  static HostOps captured_ops(CapturedHost *self) {
    HostOps o = standalone_host();
    o.context = self;
    o.print = [](void *c, const char *text) { static_cast<CapturedHost *>(c)->console += text; };
    o.progress = [](void *c, const char *, long done, long total) {
      static_cast<CapturedHost *>(c)->progress.push_back({done, total});
    };
    return o;
  }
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
    std::vector<int> visits(static_cast<size_t>(n), 0), worker(static_cast<size_t>(n), -1);
    const torva::Run run;
    parallel_voxels(run, c.first, c.last, c.workers, [&](int v, int w) {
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
    parallel_voxels(h.run, 1, 400, workers, [&h](int v, int) {
      host_printf(h.run, "%d", v);
      host_printf(h.run, ";");
    });
    std::string want;
    for (int v = 1; v <= 400; ++v) want += std::to_string(v) + ";";
    EXPECT_EQ(h.console, want);
  }
}

// A stop inside a worker: for every worker count, the text of the voxels up to the first
// stopping voxel (in voxel order) and that stop, exactly as in one thread.
TEST(ParallelVoxels, FirstStopInVoxelOrderIsRaisedWithTheTextBeforeIt) {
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
      int kind = -1;
      const auto body = [&c, &h](int v, int) {
        host_printf(h.run, "%d;", v);
        bool stops = false;
        for (int s : c.stopping) stops = stops || s == v;
        if (!stops) return;
        Text message;
        text_printf(message, "stopped at %d", v);
        if (c.kind == Stop) stop_run(StopKind::Input, message.data());
        if (c.kind == Fatal) fatal_error(message.data());
        if (c.kind == BadAlloc) throw std::bad_alloc();
        throw std::runtime_error(message.data());
      };
      try {
        parallel_voxels(h.run, 1, 300, workers, body);
      } catch (RunStop &stop) {
        show_numeric_stop(h.run, stop);  // nothing for a stop raised again from a worker
        kind = static_cast<int>(stop.kind);
        what = stop.message.data();
      } catch (const std::exception &e) {
        what = e.what();
      }
      EXPECT_EQ(h.console, c.console);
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
    std::vector<ProgressCall> &ProgressCalls = h.progress;
    parallel_voxels(h.run, 1, 10, workers, [](int, int) {});  // no step open: nothing shown
    EXPECT_TRUE(ProgressCalls.empty());
    progress_begin(h.run, "step", 60);
    parallel_voxels(h.run, 1, 25, workers, [](int, int) {});
    parallel_voxels(h.run, 1, 35, workers, [](int, int) {});
    progress_end(h.run);
    ASSERT_GE(ProgressCalls.size(), 3u);
    EXPECT_EQ(ProgressCalls.front().done, 0);
    EXPECT_EQ(ProgressCalls.back().done, -1);
    EXPECT_EQ(ProgressCalls[ProgressCalls.size() - 2].done, 60);  // complete before clearing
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
        parallel_voxels(h.run, 1, 300, workers, [&h](int v, int) {
          if (v == 4) request_cancel(h.run);
          if (v <= 4) host_printf(h.run, "%d;", v);
        });
      } catch (const RunStop &stop) {
        kind = static_cast<int>(stop.kind);
      }
      EXPECT_EQ(kind, static_cast<int>(StopKind::Cancelled));
    }
    const std::string all = "1;2;3;4;";
    if (workers == 1) {
      EXPECT_EQ(h.console, all);
    }
    EXPECT_EQ(all.substr(0, h.console.size()), h.console);
    clear_cancel(h.run);
    int visited = 0;
    parallel_voxels(h.run, 1, 5, 1, [&visited](int, int) { ++visited; });
    EXPECT_EQ(visited, 5);
  }
}

// Two runs whose loops go on at the same time on two threads: each run's console text comes
// out in its own voxel order, its progress counts only its own voxels, and cancelling one
// stops that one alone.
TEST(ParallelVoxels, TwoRunsAtOnceKeepTheirOwnTextProgressAndCancellation) {
  CapturedHost a, b;
  int kind_a = -1, kind_b = -1;
  const auto loops = [](CapturedHost &h, int stop_at, int *kind) {
    try {
      ProgressScope step(h.run, "step", 3 * 500);
      for (int loop = 0; loop < 3; ++loop)
        parallel_voxels(h.run, 1, 500, 3, [&h, stop_at](int v, int) {
          if (v == stop_at) request_cancel(h.run);
          host_printf(h.run, "%d;", v);
        });
    } catch (const RunStop &stop) {
      *kind = static_cast<int>(stop.kind);
    }
  };
  std::thread first(loops, std::ref(a), 0, &kind_a), second(loops, std::ref(b), 250, &kind_b);
  first.join();
  second.join();
  std::string whole;
  for (int loop = 0; loop < 3; ++loop)
    for (int v = 1; v <= 500; ++v) whole += std::to_string(v) + ";";
  EXPECT_EQ(kind_a, -1);
  EXPECT_EQ(a.console, whole);
  ASSERT_FALSE(a.progress.empty());
  EXPECT_EQ(a.progress[a.progress.size() - 2].done, 1500);
  EXPECT_EQ(kind_b, static_cast<int>(StopKind::Cancelled));
  EXPECT_TRUE(cancel_requested(b.run));
  EXPECT_FALSE(cancel_requested(a.run));
  EXPECT_EQ(whole.substr(0, b.console.size()), b.console);
  EXPECT_LT(b.console.size(), whole.size() / 3);
}

TEST(ParallelVoxels, AvailableCoresIsAtLeastOne) { EXPECT_GE(available_cores(), 1); }

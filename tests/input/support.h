// Shared fixture of the input tests: a scratch directory, a run whose host records the
// console, and EXPECT_STOP, which runs a statement that must stop the fixture's run and checks
// a report of the console, the stop and the run log.
#ifndef TORVA_TESTS_INPUT_SUPPORT_H
#define TORVA_TESTS_INPUT_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/input.h"
#include "tests/temp_dir.h"

namespace itest {

struct Recorder {
  std::string console;
  std::string log_path;
};

// The statement must stop the run `run`; the report of the stop (stop_report) must match.
#define EXPECT_STOP(statement, matcher) \
  EXPECT_THAT(::itest::stop_report(run, [&] { statement; }), matcher)

inline Recorder &rec() {
  static Recorder r;
  return r;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void test_print(void *, const char *text) { rec().console += text; }
inline void test_pause(void *) { rec().console += "<pause>"; }
inline double test_scalar(void *, int) { return 0.0; }
inline char *test_text(void *, int) { return static_cast<char *>(std::calloc(1, 1)); }

// Runs the statement, which must stop the run, and reports
//   CONSOLE[<console>]
//   STOP[<kind>: <message>]
//   LOG[<run log>]
//   LIVE[<arrays alive once the stop has unwound out of the statement>]
// ("NO STOP" when the statement returns). The console record starts empty; the run log is
// closed first, as the host does.
// The name of a stop's kind in a stop report: "Input" or "Fatal" (the kinds of the readers).
inline std::string stop_kind_name(torva::StopKind kind) {
  return kind == torva::StopKind::Input ? "Input" : kind == torva::StopKind::Fatal ? "Fatal" : "another kind";
}

template <typename F>
std::string stop_report(const torva::Run &run, F statement) {
  rec().console.clear();
  try {
    statement();
  } catch (torva::RunStop &stop) {
    torva::show_numeric_stop(run, stop);  // a numeric stop's lines, as a front end shows them
    torva::run_log_close(run);
    const std::string log = rec().log_path.empty() ? "" : read_file(rec().log_path);
    return "CONSOLE[" + rec().console + "]\nSTOP[" + stop_kind_name(stop.kind) + ": " + stop.message.data() + "]\nLOG[" + log + "]\nLIVE[" + std::to_string(torva::live_array_count()) + "]\n";
  }
  return "NO STOP";
}

inline const torva::HostOps TestHost = {nullptr,     test_print,  test_pause, test_scalar, test_text,
                                        std::malloc, std::calloc, std::free,  nullptr,     nullptr};

// Starts another analysis in the same run record (a Run cannot be reassigned): every size
// back to 0, as a new Run has them.
inline void reset_sizes(torva::Run &run) {
  run.DimSPD = run.NoSubject = run.NoCovariate = run.MaxTimePoint = run.TotalImg = 0;
  run.VolDim1 = run.VolDim2 = run.VolDim3 = run.NoVoxel = 0;
  run.NopointSurNew = run.NoParam = run.NoConstraint = run.NopointSur = 0;
}

// What a stop report must show: the whole console (so nothing else was
// printed), the stop and the whole run log.
inline testing::Matcher<const std::string &> stopped(const std::string &console, const char *id,
                                                      const std::string &message, const std::string &log) {
  return testing::AllOf(testing::HasSubstr("CONSOLE[" + console + "]\nSTOP["),
                        testing::HasSubstr("STOP[" + std::string(id) + ": " + message + "]\n"),
                        testing::HasSubstr("LOG[" + log + "]\n"));
}

// A refusal: one message, on the console after a line break and as one log line.
inline testing::Matcher<const std::string &> refused(const std::string &console_before, const std::string &message) {
  return stopped(console_before + "\n" + message + "\n", "Input", message, message + "\n");
}

class InputTest : public testing::Test {
 protected:
  void SetUp() override {
    rec() = Recorder();
    rec().log_path = path("run_log.txt");
  }

  void TearDown() override {
    torva::run_log_close(run);
    study = torva::Study();
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string write_text(const std::string &name, const std::string &content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  std::string write_bytes(const std::string &name, const std::vector<unsigned char> &bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }

  // Float32 volume file, little-endian.
  std::string write_floats(const std::string &name, const std::vector<float> &values) const {
    std::vector<unsigned char> bytes;
    for (float v : values) {
      unsigned char b[4];
      std::memcpy(b, &v, 4);
      bytes.insert(bytes.end(), b, b + 4);
    }
    return write_bytes(name, bytes);
  }

  void open_log() const { ASSERT_TRUE(torva::run_log_open(run, rec().log_path.c_str())); }

  std::string log() const {
    torva::run_log_close(run);
    return read_file(rec().log_path);
  }

  static std::string &console() { return rec().console; }

  // The run's sizes and start-up arrays as the run sets them before any input is read
  // (the time table is the time-point reader's own).
  void start_study(int dimspd, int subjects, int covariates, int max_time_point) {
    using namespace torva;
    run.DimSPD = dimspd;
    run.NoSubject = subjects;
    run.NoCovariate = covariates;
    run.MaxTimePoint = max_time_point;
    run.NoParam = run.NoCovariate * run.DimSPD;
    study.ConstraintMatrix = FMatrix(0, run.NoParam - 1, 0, run.NoParam - 1);
    study.ConstraintRhs = FVector(0, run.NoParam);
    study.ConstraintColumn = IVector(0, run.NoParam);
  }

  const torva_tests::TempDir scratch_{"input_test"};
  const std::string dir_ = scratch_.path();
  torva::Run run{&TestHost};  // the run every reader of a test reads for
  torva::Study study;
};

}  // namespace itest

#endif

/*
 * Checks the conversion of Wald statistics to p-values, then the writing of per-point values as
 * grid volumes. The p-value tests call raw_p_value, corrected_p_value and neg_log10 directly and
 * compare against closed forms, some to the last bit. The volume tests share a fixture with a
 * 12-point grid and a private folder: they open a ResultFiles sink, write through it, close it,
 * and then read back the volumes and the lists naming them. Further tests write the same maps to
 * memory and to compressed NIfTI twins. The failure tests expect a RunStop and then check what
 * remains in the folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adaptive/results.h"
#include "study.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"

using namespace torva;
using namespace torva_test;

using torva_tests::FileSizeLimit;

namespace {

// Returns the file's bytes unchanged, and an empty string when the file cannot be opened.
// Comparing the result with "" therefore does not tell an empty file from an absent one; names_in
// does that.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

float float_at(const std::string &bytes, std::size_t g) {
  // Little-endian float32 at position g (0-based).
  std::uint32_t bits = 0;
  // Starts at the most significant byte, so the result does not depend on the host's byte order:
  // the bytes 00 00 80 3f build 0x3f800000, which is 1.0f. The string must hold at least 4 * g + 4
  // bytes.
  for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[4 * g + b]);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// ---- P-values -----------------------------------------------------------------------------

struct RawCase {
  const char *name;
  float W;
  int n, q;
  double want;   // closed form
  // Greatest allowed distance from want; 0.0 demands equality.
  double tol;
};

TEST(RawPValue, MatchesClosedFormsOfTheFTail) {
  // q = 2: the tail is x^((n-2)/2) with x = (n-2)/((n-2)+2F). q = 1, 10 df, F = 4: the
  // two-sided t probability at t = 2.
  const double x12 = 10.0 / (10.0 + 2.0 * (3.0f * 10.0f) / 22.0);
  // The statistic is scaled as F = |W| (n - q) / (q (n - 1)). For W = -3, n = 12, q = 2 that is 3
  // * 10 / 22 = 1.3636, so x = 10 / 12.727 = 0.7857 and p = x^5, about 0.2994. With q = 1 the
  // factor is 1, so W = 4 gives F = 4 and t = 2.
  const RawCase cases[] = {
      {"W = 0 gives 1", 0.0f, 9, 2, 1.0, 0.0},
      {"q = 2, sign ignored", -3.0f, 12, 2, std::pow(x12, 5.0), 5e-7},
      {"q = 1 is a t test", 4.0f, 11, 1, 0.0733880, 5e-7},
  };
  for (const RawCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(raw_p_value(c.W, c.n, c.q), c.want, c.tol);
  }
  EXPECT_EQ(raw_p_value(0.0f, 9, 2), 1.0f);
}

TEST(RawPValue, ScaledStatisticIsFormedInSinglePrecisionNotDouble) {
  // n = 5, q = 2: p = x^1.5, x = 3 / (3 + 2F), F = |W|*3 / 8. For this W the float product
  // |W|*3 rounds so that p lands on a different float than with the product kept in double.
  const float W = 0x1.555784p+2f;
  // The product is formed in float and only then widened; the next value widens W first, so its
  // product keeps the bits that the float rounding drops.
  const double F_single = static_cast<double>(W * 3.0f) / 8.0;
  const double F_double = static_cast<double>(W) * 3.0 / 8.0;
  const float p_single = static_cast<float>(std::pow(3.0 / (3.0 + 2.0 * F_single), 1.5));
  const float p_double = static_cast<float>(std::pow(3.0 / (3.0 + 2.0 * F_double), 1.5));
  // Guards the choice of W: if both routes gave the same float, the checks below would pass for
  // either order of rounding.
  ASSERT_NE(p_single, p_double);
  // Ties the literal to the formula computed here, so a math library that rounds pow differently
  // shows up at this check and not only in raw_p_value.
  EXPECT_EQ(p_single, 0x1.1f4b14p-2f);
  EXPECT_EQ(raw_p_value(W, 5, 2), 0x1.1f4b14p-2f);
}

struct CorCase {
  const char *name;
  float raw;
  int count;
  double want_log;   // -log10 of the corrected value
  // Above 2 on the -log10 scale means a corrected p-value below 0.01.
  bool counted;      // > 2
};

TEST(CorrectedPValue, WorkedExamples) {
  const CorCase cases[] = {
      {"500 x 1e-5 = 0.005 is counted", 1e-5f, 500, 2.30103, true},
      {"500 x 1e-4 = 0.05 is not", 1e-4f, 500, 1.30103, false},
      {"zero stays zero and becomes 60", 0.0f, 500, 60.0, true},
  };
  for (const CorCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the value that stands in for the infinite -log10 of a zero p-value;
    // it does not change the other two cases.
    const float v = neg_log10(corrected_p_value(c.raw, c.count), 60.0f);
    EXPECT_NEAR(v, c.want_log, 1e-5);
    EXPECT_EQ(v > 2.0f, c.counted);
  }
  EXPECT_EQ(neg_log10(0.0f, 100.0f), 100.0f);
}

TEST(CorrectedPValue, CapAtOneIsStoredAsNegativeZero) {
  // 1000 x 0.004 is 4, which is cut to 1 because a probability cannot exceed it.
  const float c = corrected_p_value(0.004f, 1000);
  EXPECT_EQ(c, 1.0f);
  const float v = neg_log10(c, 60.0f);
  EXPECT_EQ(v, 0.0f);
  // -0.0f compares equal to 0.0f, so the equality above cannot see the sign. It still matters,
  // because the volumes are compared byte for byte and the two zeros differ in their top bit.
  EXPECT_TRUE(std::signbit(v));
  // A raw p-value of 1 (W = 0) transforms the same way.
  EXPECT_TRUE(std::signbit(neg_log10(raw_p_value(0.0f, 9, 2), 100.0f)));
}

TEST(CorrectedPValue, ProductIsRoundedToSinglePrecisionBeforeTheLogarithm) {
  // 3 x 0.1f is 0.3000000044703484 exactly; rounded to float it is 0.30000001192092896.
  // Their -log10 values round to different floats.
  const float raw = 0.1f;
  const double exact = 3.0 * static_cast<double>(raw);
  const float from_single = static_cast<float>(-std::log10(static_cast<double>(3.0f * raw)));
  const float from_double = static_cast<float>(-std::log10(exact));
  // Without this difference the final check could not tell a float product from a double one.
  ASSERT_NE(from_single, from_double);
  EXPECT_EQ(neg_log10(corrected_p_value(raw, 3), 60.0f), from_single);
}

// ---- Result volumes and the list --------------------------------------------------------------

class ResultVolumes : public ::testing::Test {
 protected:
  // The counts have to agree with each other: NoVoxel is 2 * 2 * 3, and NopointSur is the number
  // of ones in flag. A test that passes values supplies one per analysed point.
  void SetUp() override {
    // A 2 x 2 x 3 grid with analysed points 2, 3, 7, 12 (1-based grid order).
    run.VolDim3 = 2;
    run.VolDim1 = 2;
    run.VolDim2 = 3;
    run.NoVoxel = 12;
    run.NopointSur = 4;
    // Indexed from 1 to NoVoxel, so flag[g] belongs to float g - 1 of a volume file.
    flag = IVector(1, run.NoVoxel);
    for (int g = 1; g <= run.NoVoxel; ++g) flag[g] = (g == 2 || g == 3 || g == 7 || g == 12) ? 1 : 0;
  }
  torva::Run run;  // stand-alone host, sizes set by SetUp and the tests
  // Declared before dir, which is initialised from its path; members are initialised in
  // declaration order, so swapping the two would read an unconstructed object.
  const torva_tests::TempDir scratch{"adaptive"};
  const std::string dir = scratch.path();
  IVector flag;
};

TEST_F(ResultVolumes, AnalysedPointsCarryTheirValuesInOrderAndTheRestZero) {
  ResultFiles rf;
  result_files_open(run, rf, dir.c_str());
  // Entry 0 is unused padding for the 1-based index. Entries 1 to 4 belong to the analysed points
  // in grid order, so values[3] = -3.5 goes to grid point 7, which is index 6 in the file.
  const float values[5] = {0.0f, 1.0f, 2.0f, -3.5f, 4.25f};
  const std::string path = dir + "/vol.dat";
  // The null last argument means that there are no Wald values to report beside the volume.
  write_result_volume(run, rf, path.c_str(), values, flag, nullptr);
  result_files_close(run, rf);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 4u * 12u);
  const float want[12] = {0, 1, 2, 0, 0, 0, -3.5f, 0, 0, 0, 0, 4.25f};
  for (std::size_t g = 0; g < 12; ++g) EXPECT_EQ(float_at(bytes, g), want[g]) << g;
  // Checks the stored bytes without float_at, so an error shared by the writer and that helper
  // cannot hide.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x00\x00\x80\x3f", 4));  // 1.0f, little-endian
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), path + "\n");
}

TEST_F(ResultVolumes, RawPReportsAnalysedValuesAtMostZero) {
  ResultFiles rf;
  result_files_open(run, rf, dir.c_str());
  const float wald[5] = {0.0f, 0.0f, 7.5f, -1.25f, 3.0f};
  // Points 1 and 3 are at most zero and must be reported; points 2 and 4 are positive and must not
  // be. The negative zero counts as zero but keeps its sign in the text and in the file.
  const float raw[5] = {0.0f, -0.0f, 2.5f, 0.0f, 1.5f};
  const std::string path = dir + "/BrawPMA_h1.dat";
  testing::internal::CaptureStdout();
  write_result_volume(run, rf, path.c_str(), raw, flag, wald);
  const std::string out = testing::internal::GetCapturedStdout();
  result_files_close(run, rf);
  // Each report is the raw value in brackets, a space and the Wald value, with nothing between
  // reports. The second one pairs raw[3] = 0.0 with wald[3] = -1.25.
  EXPECT_EQ(out, "[-0.000000] 0.000000[0.000000] -1.250000");
  EXPECT_TRUE(std::signbit(float_at(read_file(path), 1)));
}

TEST_F(ResultVolumes, EstimateAndTestVolumesAreListedInCreationOrder) {
  // NoParam = 2 at scales 1, 5, 6, then the test volumes: 21 names.
  run.NoParam = 2;
  Step1Results s1;
  Step3Arrays s3;
  // Leaves the fixture's flag moved from, so from here on the mask is reached only through s1.
  s1.AnalysedFlag = std::move(flag);
  s3.ScaleEstimate = FMatrix(1, 4, 1, 2);
  s3.ScaleCovariance = FMatrix3(1, 4, 1, 2, 1, 2);
  for (int v = 1; v <= 4; ++v)
    for (int p = 1; p <= 2; ++p) {
      // The digits spell the indices, so a value read back shows where it came from: 31 is voxel
      // 3, parameter 1, and a covariance of 122 is voxel 1, row 2, column 2.
      s3.ScaleEstimate[v][p] = 10.0f * v + p;
      for (int q = 1; q <= 2; ++q) s3.ScaleCovariance[v][p][q] = 100.0f * v + 10.0f * p + q;
    }
  FMatrix wald(1, 6, 1, 4);
  FMatrix raw(1, 6, 1, 4);
  FMatrix cor(1, 6, 1, 4);
  for (int h = 1; h <= 6; ++h)
    for (int v = 1; v <= 4; ++v) {
      wald[h][v] = 1.0f * h + 0.1f * v;
      raw[h][v] = 2.0f * h + 0.1f * v;
      cor[h][v] = 3.0f * h + 0.1f * v;
    }
  ResultFiles rf;
  result_files_open(run, rf, dir.c_str());
  // The list follows the order of the calls, so the estimates of all three scales come before the
  // first test volume. Merging the two loops would change the list.
  for (int h : {1, 5, 6}) write_estimate_volumes(run, rf, s1, s3, h);
  for (int h : {1, 5, 6}) write_test_volumes(run, rf, s1, h, wald, raw, cor);
  result_files_close(run, rf);

  std::vector<std::string> want;
  for (int h : {1, 5, 6})
    for (int p = 1; p <= 2; ++p) {
      want.push_back(dir + "/BetaMA_h" + std::to_string(h) + "_P" + std::to_string(p) + ".dat");
      want.push_back(dir + "/BetaSTD_h" + std::to_string(h) + "_P" + std::to_string(p) + ".dat");
    }
  for (int h : {1, 5, 6})
    for (const char *kind : {"BwaldMA", "BrawPMA", "BcorPMA"})
      want.push_back(dir + "/" + kind + "_h" + std::to_string(h) + ".dat");
  std::string list;
  for (const std::string &w : want) list += w + "\n";
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), list);
  // Three scales with two parameters and two files each give 12 names, and three scales with three
  // test files give 9.
  ASSERT_EQ(want.size(), 21u);

  // BetaSTD holds the diagonal (the variance itself); the k-th analysed point voxel k.
  const std::string std2 = read_file(dir + "/BetaSTD_h5_P2.dat");
  // Index 1 is grid point 2, the first analysed point, and index 11 is grid point 12, the fourth.
  // An off-diagonal element would end in 1, as 121 does.
  EXPECT_EQ(float_at(std2, 1), 122.0f);
  EXPECT_EQ(float_at(std2, 11), 422.0f);
  // Index 6 is grid point 7, the third analysed point, hence 10 * 3 + 1.
  EXPECT_EQ(float_at(read_file(dir + "/BetaMA_h6_P1.dat"), 6), 31.0f);
  EXPECT_EQ(float_at(read_file(dir + "/BcorPMA_h5.dat"), 2), cor[5][2]);
}

TEST_F(ResultVolumes, MemorySinkKeepsTheFilesBytesInTheirOrderWithTheSameReports) {
  // The same maps into the result files and into memory: every kept map must equal its file
  // byte for byte (a -0.0 included), in the files' order, and the raw-p reports must be the
  // same console text.
  run.NoParam = 2;
  run.NoConstraint = 1;
  Step1Results s1;
  Step3Arrays s3;
  s1.AnalysedFlag = std::move(flag);
  s3.ScaleEstimate = FMatrix(1, 4, 1, 2);
  s3.ScaleCovariance = FMatrix3(1, 4, 1, 2, 1, 2);
  for (int v = 1; v <= 4; ++v)
    for (int p = 1; p <= 2; ++p) {
      s3.ScaleEstimate[v][p] = 0.625f * v - 1.5f * p;
      for (int q = 1; q <= 2; ++q) s3.ScaleCovariance[v][p][q] = 3.71f * v + p - 0.5f * q;
    }
  FMatrix wald(1, 6, 1, 4), raw(1, 6, 1, 4), cor(1, 6, 1, 4), fdr(1, 6, 1, 4);
  for (int h = 1; h <= 6; ++h)
    for (int v = 1; v <= 4; ++v) {
      wald[h][v] = 1.25f * h - 0.75f * v;
      // At scale 1 voxels 2, 3 and 4 give -0.0, -0.625 and -1.0; at scales 5 and 6 only voxel 2 is
      // not positive. The console text therefore has something to compare at each written scale.
      raw[h][v] = v == 2 ? -0.0f : 0.5f * h - 0.375f * v;  // at most 0 at some voxels: reported
      cor[h][v] = 3.0f * h + 0.1f * v;
      fdr[h][v] = 0.2f * h * v;
    }
  // Takes the common base type, so both sinks receive identical calls in identical order. The
  // finish call ends the sink here in place of result_files_close.
  const auto write_all = [&](ResultSink &sink) {
    for (int h : {1, 5, 6}) write_estimate_volumes(run, sink, s1, s3, h);
    for (int h : {1, 5, 6}) write_test_volumes(run, sink, s1, h, wald, raw, cor, fdr);
    sink.finish(run);
  };
  ResultFiles rf;
  result_files_open(run, rf, dir.c_str());
  testing::internal::CaptureStdout();
  write_all(rf);
  const std::string file_reports = testing::internal::GetCapturedStdout();
  ResultMemory kept;
  testing::internal::CaptureStdout();
  write_all(kept);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), file_reports);
  EXPECT_THAT(file_reports, testing::HasSubstr("[-0.000000]"));

  std::istringstream list(read_file(dir + "/OutputFilenames.txt"));
  std::string path;
  std::size_t n = 0;
  for (; std::getline(list, path); ++n) {
    SCOPED_TRACE(path);
    // Fatal, because the next statement indexes the kept maps with n.
    ASSERT_LT(n, kept.maps.size());
    const std::vector<float> &values = kept.maps[n].values;
    ASSERT_EQ(values.size(), 12u);
    // Compares the floats' memory with the file, so it presumes a little-endian host. Comparing
    // bytes and not floats is what catches a lost sign of zero.
    EXPECT_EQ(read_file(path), std::string(reinterpret_cast<const char *>(values.data()), 4 * values.size()));
    const ResultMap &m = kept.maps[n].map;
    // Indexed by the numeric value of the map's kind, so the order of the stems must follow that
    // enumeration.
    const char *const stems[] = {"BetaMA", "BetaSTD", "BwaldMA", "BrawPMA", "BcorPMA", "BfdrPMA"};
    std::string name = dir + "/" + stems[static_cast<int>(m.kind)] + "_h" + std::to_string(m.scale);
    // Maps of a whole scale have no parameter and carry param 0, so their names end at the scale.
    if (m.param > 0) name += "_P" + std::to_string(m.param);
    EXPECT_EQ(path, name + ".dat");
  }
  // The bound inside the loop catches too few kept maps; this equality also catches too many.
  EXPECT_EQ(n, kept.maps.size());
  // The extra table adds one file per scale to the 21 names of a run without it: 12 + 3 * 4.
  EXPECT_EQ(n, 24u);
}

// Runs the statement, which must stop the run with StopKind::Output, and returns
// the console text it printed.
template <typename F>
std::string console_of_stop(F statement, const std::string &message) {
  testing::internal::CaptureStdout();
  try {
    statement();
    // Not fatal, so control still reaches the end, where the capture is closed and its text
    // returned.
    ADD_FAILURE() << "no stop";
  } catch (const RunStop &stop) {
    EXPECT_EQ(stop.kind, StopKind::Output);
    EXPECT_EQ(std::string(stop.message.data()), message);
  }
  return testing::internal::GetCapturedStdout();
}

TEST_F(ResultVolumes, FileThatCannotBeCreatedStopsTheRunNamingItAndTheReason) {
  const std::string log = dir + "/log.txt";
  // The folder in this path is never created, while the list goes into dir and opens normally. The
  // stop therefore comes from the volume and not from the list.
  const std::string path = dir + "/missing/BwaldMA_h1.dat";
  const float values[5] = {0, 1, 2, 3, 4};
  const std::string message = "Cannot write the result file " + path + ": No such file or directory";
  EXPECT_EQ(console_of_stop(
                [&] {
                  RunLogScope scope(run);
                  run_log_open(run, log.c_str());
                  // Lives inside the lambda, so the stop unwinds and destroys it before the log
                  // and the list are read below.
                  ResultFiles rf;
                  result_files_open(run, rf, dir.c_str());
                  write_result_volume(run, rf, path.c_str(), values, flag, nullptr);
                },
                message),
            message + "\n");
  EXPECT_EQ(read_file(log), message + "\n");
  // The list names complete files only.
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), "");
}

TEST_F(ResultVolumes, ListThatCannotBeCreatedStopsTheRunNamingIt) {
  const std::string missing = dir + "/missing";
  const std::string message =
      "Cannot write the result file " + missing + "/OutputFilenames.txt: No such file or directory";
  EXPECT_EQ(console_of_stop(
                [&] {
                  ResultFiles rf;
                  // Opening the sink is enough to stop the run; no volume is written first.
                  result_files_open(run, rf, missing.c_str());
                },
                message),
            message + "\n");
}

// The names in the folder, sorted.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, not an error.
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order, while ElementsAre compares position by position.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ResultVolumes, ResultThatCannotBeCompletedLeavesNoFileAndIsNotListed) {
  const std::string path = dir + "/BwaldMA_h1.dat";
  const float values[5] = {0, 1, 2, 3, 4};
  const std::string message = "Cannot write the result file " + path + ": File too large";
  {
    // The inner block destroys the limit and the sink before the folder is inspected. The limit is
    // set after the list has been opened and the earlier file written, so neither is subject to
    // it.
    ResultFiles rf;
    result_files_open(run, rf, dir.c_str());
    // An earlier run's complete file of the same name stays as it was.
    std::ofstream(path) << "earlier";
    const FileSizeLimit limit(40);  // the volume needs 48 bytes
    ASSERT_TRUE(limit.ok());
    console_of_stop([&] { write_result_volume(run, rf, path.c_str(), values, flag, nullptr); }, message);
  }
  // The old bytes can only survive if the new ones are not written straight into the final name.
  EXPECT_EQ(read_file(path), "earlier");
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), "");
  EXPECT_THAT(names_in(dir), testing::ElementsAre("BwaldMA_h1.dat", "OutputFilenames.txt"));
}

TEST_F(ResultVolumes, ListThatCannotBeWrittenStopsTheRunAfterTheCompleteFile) {
  // The volume's 48 bytes fit the limit; the list's line, longer, does not (a full disk).
  const std::string list = dir + "/OutputFilenames.txt";
  // The name alone has 53 characters, so the list's line exceeds 48 bytes however short the
  // folder's path is.
  const std::string path = dir + "/BwaldMA_h1_with_a_name_longer_than_the_size_limit.dat";
  const float values[5] = {0, 1, 2, 3, 4};
  const std::string message = "Cannot write the result file " + list + ": File too large";
  {
    ResultFiles rf;
    result_files_open(run, rf, dir.c_str());
    const FileSizeLimit limit(48);
    ASSERT_TRUE(limit.ok());
    console_of_stop([&] { write_result_volume(run, rf, path.c_str(), values, flag, nullptr); }, message);
  }
  // The volume is in place before its line is written, and a failure of the list does not take it
  // away again.
  EXPECT_EQ(read_file(path).size(), 48u);
  EXPECT_THAT(names_in(dir),
              testing::ElementsAre("BwaldMA_h1_with_a_name_longer_than_the_size_limit.dat", "OutputFilenames.txt"));
}

// The first bytes of a gzip file, decompressed.
std::string gunzip(const std::string &path, std::size_t n) {
  gzFile g = gzopen(path.c_str(), "rb");
  if (!g) return "";
  std::string bytes(n, '\0');
  // gzread returns the number of bytes it produced, which is below n for shorter content, or -1 on
  // an error, which the resize turns into an empty string.
  const int got = gzread(g, &bytes[0], static_cast<unsigned>(n));
  gzclose(g);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

template <typename T>
T field(const std::string &header, std::size_t offset) {
  T v;
  // Copies because a header offset need not suit the alignment of T. The bytes are taken in host
  // order, and the header must reach offset + sizeof(T).
  std::memcpy(&v, header.data() + offset, sizeof v);
  return v;
}

TEST_F(ResultVolumes, NiftiTwinsCarryTheSameValuesTheirIntentAndAreListedInCreationOrder) {
  run.NoParam = 1;
  run.NoConstraint = 2;
  Step1Results s1;
  Step3Arrays s3;
  s1.AnalysedFlag = std::move(flag);
  s3.ScaleEstimate = FMatrix(1, 4, 1, 1);
  s3.ScaleCovariance = FMatrix3(1, 4, 1, 1, 1, 1);
  FMatrix wald(1, 6, 1, 4), raw(1, 6, 1, 4), cor(1, 6, 1, 4);
  for (int v = 1; v <= 4; ++v) {
    s3.ScaleEstimate[v][1] = 0.3f * v - 1.0f;
    s3.ScaleCovariance[v][1][1] = 0.01f * v;
    for (int h = 1; h <= 6; ++h) {
      wald[h][v] = 1.5f * h + v;
      // Only scale 1 is written below, and there only voxel 2 is at most zero. Its Wald value is
      // 1.5 * 1 + 2 = 3.5, the number expected in the report.
      raw[h][v] = h == 1 && v == 2 ? -0.0f : 0.7f * h + v;
      cor[h][v] = 0.25f * h - v;
    }
  }
  NiftiGeometry g;
  // The first NIfTI axis varies fastest, so it takes VolDim2, the fastest index of the grid order,
  // and the dimensions appear in reverse. This is why the values can match the .dat file without
  // reordering.
  g.dim[1] = 3;  // VolDim2
  g.dim[2] = 2;  // VolDim1
  g.dim[3] = 2;  // VolDim3
  g.sform_code = 1;
  const double s[4][4] = {{-2, 0, 0, 30}, {0, 2, 0, -40}, {0, 0, 2.5, 5}, {0, 0, 0, 1}};
  std::memcpy(g.sto_xyz, s, sizeof s);
  ResultFiles rf;
  // Passing a geometry is what switches the twins on, along with their own list; the calls that
  // write the volumes stay the same.
  result_files_open(run, rf, dir.c_str(), &g);
  write_estimate_volumes(run, rf, s1, s3, 1);
  testing::internal::CaptureStdout();
  write_test_volumes(run, rf, s1, 1, wald, raw, cor);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[-0.000000] 3.500000") << "reported once, not per twin";
  result_files_close(run, rf);

  const std::vector<std::string> names = {"BetaMA_h1_P1", "BetaSTD_h1_P1", "BwaldMA_h1", "BrawPMA_h1", "BcorPMA_h1"};
  std::string dats, niis;
  for (const std::string &n : names) {
    dats += dir + "/" + n + ".dat\n";
    niis += dir + "/" + n + ".nii.gz\n";
  }
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), dats) << "the raw list keeps its content";
  EXPECT_EQ(read_file(dir + "/OutputNifti.txt"), niis);

  struct Want {
    short intent;
    float p1;
    const char *description;
  };
  // The intents are NIfTI codes: 1001 marks an estimate, 6 a chi-square statistic, 24 a -log10
  // p-value and 0 none. Chi-square needs its degrees of freedom in the first parameter, here the 2
  // constraint rows set through NoConstraint.
  const Want want[] = {{1001, 0.0f, "torva coefficient 1, scale 1"},
                       {0, 0.0f, "torva variance of coefficient 1 (scale 1 file)"},
                       {6, 2.0f, "torva Wald statistic, scale 1, 2 constraint rows"},
                       {24, 0.0f, "torva -log10 raw p, scale 1"},
                       {24, 0.0f, "torva -log10 Bonferroni-corrected p, scale 1"}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string dat = read_file(dir + "/" + names[i] + ".dat");
    // Asks for one byte more than expected, so that a twin that is too long fails the size check
    // instead of being cut to fit.
    const std::string nii = gunzip(dir + "/" + names[i] + ".nii.gz", 352 + 4 * 12 + 1);
    ASSERT_EQ(nii.size(), 352u + 4 * 12) << "header, extender and 12 float32 values";
    EXPECT_EQ(nii.substr(352), dat) << "values bit for bit";
    EXPECT_EQ(field<short>(nii, 70), 16) << "float32";
    EXPECT_EQ(field<short>(nii, 68), want[i].intent);
    EXPECT_EQ(field<float>(nii, 56), want[i].p1);
    // Built from a plain character pointer, so it ends at the first zero byte of the description
    // field.
    EXPECT_EQ(std::string(nii.data() + 148), want[i].description);
    EXPECT_EQ(field<float>(nii, 280), -2.0f) << "srow_x[0] of the geometry";
    // The fourth float of the row that starts at offset 280: 280 + 3 * 4 = 292.
    EXPECT_EQ(field<float>(nii, 292), 30.0f) << "srow_x[3]";
  }
}

TEST_F(ResultVolumes, NiftiTwinThatCannotBeWrittenStopsTheRunNamingIt) {
  const std::string twin = dir + "/BwaldMA_h1.nii.gz";
  // The twin's data can still be written under its partial name; it is putting a regular file in
  // the place of a folder that fails.
  ASSERT_EQ(mkdir(twin.c_str(), 0700), 0);  // a folder where the twin should go
  NiftiGeometry g;
  g.dim[1] = 3;
  g.dim[2] = 2;
  g.dim[3] = 2;
  const float values[5] = {0, 1, 2, 3, 4};
  const std::string message = "Cannot write the result file " + twin + ": Is a directory";
  EXPECT_EQ(console_of_stop(
                [&] {
                  ResultFiles rf;
                  result_files_open(run, rf, dir.c_str(), &g);
                  write_result_volume(run, rf, (dir + "/BwaldMA_h1.dat").c_str(), values, flag, nullptr);
                },
                message),
            message + "\n");
  // The complete .dat file is listed; the twin is not, and its partial file is gone.
  EXPECT_EQ(read_file(dir + "/OutputNifti.txt"), "");
  // A twin that fails at its final name comes too late to hold back the .dat file, which is
  // already in place and listed. The test with size limits shows the other case, where the twin's
  // data fail and the .dat file is not replaced either.
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), dir + "/BwaldMA_h1.dat\n");
  EXPECT_THAT(names_in(dir), testing::ElementsAre("BwaldMA_h1.dat", "BwaldMA_h1.nii.gz", "OutputFilenames.txt",
                                                  "OutputNifti.txt"));
}

// A twin or .dat file that cannot be completed (a full disk) leaves neither a truncated twin
// nor a partial file, and an earlier run's twin and .dat file of the same name stay as they
// were.
TEST_F(ResultVolumes, IncompleteResultLeavesTheEarlierTwinAndNoTruncatedOne) {
  NiftiGeometry g;
  g.dim[1] = 3;
  g.dim[2] = 2;
  g.dim[3] = 2;
  const float values[5] = {0, 1, 2, 3, 4};
  const std::string dat = dir + "/BwaldMA_h1.dat", twin = dir + "/BwaldMA_h1.nii.gz";
  struct Case {
    const char *what;
    rlim_t limit;
    const char *failing;
  };
  // The .dat file takes 48 bytes, the twin (gzip of 352 + 48 bytes) more than 60.
  const Case cases[] = {{"the .dat file fails", 40, "/BwaldMA_h1.dat"}, {"the twin fails", 60, "/BwaldMA_h1.nii.gz"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Written again on each pass, before the limit is set, so both cases start from the same two
    // old files.
    std::ofstream(dat) << "earlier";
    std::ofstream(twin) << "earlier twin";
    const std::string message = "Cannot write the result file " + dir + c.failing;
    {
      ResultFiles rf;
      result_files_open(run, rf, dir.c_str(), &g);
      const FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      testing::internal::CaptureStdout();
      try {
        write_result_volume(run, rf, dat.c_str(), values, flag, nullptr);
        ADD_FAILURE() << "no stop";
      } catch (const RunStop &stop) {
        // Only the start is compared, which leaves the reason after the file name open.
        EXPECT_THAT(std::string(stop.message.data()), testing::StartsWith(message));
      }
      // The text is not needed, but the capture has to end before the next pass starts another.
      testing::internal::GetCapturedStdout();
    }
    // Holds in the second case too, although 48 bytes fit the limit of 60: the new .dat file must
    // not take its place until the twin's data are complete.
    EXPECT_EQ(read_file(dat), "earlier");
    EXPECT_EQ(read_file(twin), "earlier twin");
    EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), "");
    EXPECT_THAT(names_in(dir), testing::ElementsAre("BwaldMA_h1.dat", "BwaldMA_h1.nii.gz", "OutputFilenames.txt",
                                                    "OutputNifti.txt"));
  }
}

// Links planted in the folder, at the temporary names, at the lists and at the result's own
// name, are replaced, never followed: the files they point to keep their bytes.
TEST_F(ResultVolumes, LinksInTheFolderAreReplacedNeverFollowed) {
  NiftiGeometry g;
  g.dim[1] = 3;
  g.dim[2] = 2;
  g.dim[3] = 2;
  // A second folder holds the link targets, so a write through a link would change a file there
  // and not in the result folder.
  const torva_tests::TempDir outside_dir("adaptive");
  const std::string &outside = outside_dir.path();
  const std::vector<std::string> names = {"BwaldMA_h1.dat.partial", "BwaldMA_h1.nii.gz.partial", "BwaldMA_h1.dat",
                                          "BwaldMA_h1.nii.gz", "OutputFilenames.txt", "OutputNifti.txt"};
  for (const std::string &n : names) {
    std::ofstream(outside + "/" + n) << "victim";
    ASSERT_EQ(symlink((outside + "/" + n).c_str(), (dir + "/" + n).c_str()), 0);
  }
  const float values[5] = {0, 1, 2, 3, 4};
  ResultFiles rf;
  result_files_open(run, rf, dir.c_str(), &g);
  write_result_volume(run, rf, (dir + "/BwaldMA_h1.dat").c_str(), values, flag, nullptr);
  result_files_close(run, rf);
  for (const std::string &n : names) EXPECT_EQ(read_file(outside + "/" + n), "victim") << n;
  // Neither partial name is left, although links stood at both of them before the run.
  EXPECT_THAT(names_in(dir), testing::ElementsAre("BwaldMA_h1.dat", "BwaldMA_h1.nii.gz", "OutputFilenames.txt",
                                                  "OutputNifti.txt"));
  for (const char *n : {"BwaldMA_h1.dat", "BwaldMA_h1.nii.gz", "OutputFilenames.txt"}) {
    struct stat st;
    // lstat describes the entry itself; stat would follow a surviving link and report its regular
    // target.
    ASSERT_EQ(lstat((dir + "/" + n).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
  }
  EXPECT_EQ(read_file(dir + "/BwaldMA_h1.dat").size(), 48u);
  // Asks for far more than the 400 bytes expected, so the returned size is the whole decompressed
  // length.
  EXPECT_EQ(gunzip(dir + "/BwaldMA_h1.nii.gz", 1000).size(), 352u + 48u);
  EXPECT_EQ(read_file(dir + "/OutputNifti.txt"), dir + "/BwaldMA_h1.nii.gz\n");
}

TEST_F(ResultVolumes, NiftiTwinWithoutADescriptionIsDescribedByItsName) {
  NiftiGeometry g;
  g.dim[1] = 3;
  g.dim[2] = 2;
  g.dim[3] = 2;
  const float values[5] = {0, 1, 2, 3, 4};
  ResultFiles rf;
  result_files_open(run, rf, dir.c_str(), &g);
  write_result_volume(run, rf, (dir + "/Bother_h1.dat").c_str(), values, flag, nullptr);
  result_files_close(run, rf);
  const std::string nii = gunzip(dir + "/Bother_h1.nii.gz", 352);
  ASSERT_EQ(nii.size(), 352u);
  // The description falls back to the file name without folder and extension when the caller
  // passes none. The estimate and test writers do supply their own texts.
  EXPECT_EQ(std::string(nii.data() + 148), "torva Bother_h1");
  EXPECT_EQ(field<short>(nii, 68), 0) << "no intent";
}

}  // namespace

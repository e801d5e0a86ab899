// A study held in arrays: the same Study, console text and run log as its files give, and
// refusals that name the argument.
#include <cmath>
#include <cstdio>
#include <limits>

#include "support.h"

using namespace torva;
using itest::InputTest;
using itest::refused;

namespace {

// Three subjects (2, 3 and 1 images), DimSPD 2, two covariates, a 2 x 3 x 2 grid.
struct SmallStudy {
  // The counts split the six times and six design rows by subject: times 0 and 1 go to subject 1,
  // times 2 to 4 to subject 2, time 5 to subject 3. The refusal cases below rely on these
  // positions, so a changed count moves the subject and time named in their messages.
  std::vector<long long> counts{2, 3, 1};
  std::vector<float> times{0.0f, 1.5f, 0.25f, 2.0f, 3.71f, 0.625f};
  std::vector<float> design{1, 0.5f, 1, -1.25f, 1, 2.0f, 1, 0.0625f, 1, 3.5f, 1, -0.75f};
  // Nine of the twelve values count as inside. The third, 0.1f, is one of them because as a double
  // it is about 0.1000000015, just above 0.1.
  std::vector<float> mask{0, 1, 0.1f, 2, 0.15f, 1, 1, 0, 5, 0.5f, 1, 0};
  std::vector<float> responses;  // 6 images x 2 components x 12 voxels
  std::vector<float> L{0.0f, 1.0f, 0.0f, 0.5f, 0.25f, 0.0f, 1.0f, 0.0f};
  std::vector<float> b{0.0f, 0.125f};
  std::vector<long long> columns{2, 3};
  SmallStudy() {
    // The sine plus a slow ramp gives neighbouring voxels, images and components different values,
    // so data put in the wrong place shows up when the two states are compared.
    for (int i = 0; i < 6 * 2 * 12; ++i) responses.push_back(std::sin(0.37f * i) * 4.0f + 0.01f * i);
  }
};

// Nine significant digits are enough to bring a float back exactly, so the text files carry the
// same values as the arrays. With the default n the text runs to the end of the vector.
std::string numbers(const std::vector<float> &values, std::size_t from = 0, std::size_t n = SIZE_MAX) {
  std::string text;
  char one[40];
  for (std::size_t i = from; i < values.size() && i - from < n; ++i) {
    std::snprintf(one, sizeof one, "%.9g ", static_cast<double>(values[i]));
    text += one;
  }
  return text + "\n";
}

class Arrays : public InputTest {
 protected:
  // Begins a read from nothing: old sizes and arrays go first, then 2 components, 3 subjects, 2
  // covariates and MaxTimePoint 2 are set. That limit allows 3 images per subject, which subject 2
  // uses in full. The console is cleared last so that a second read is compared with its own text
  // alone.
  void start() {
    itest::reset_sizes(run);
    study = Study();
    start_study(2, 3, 2, 2);
    run.VolDim1 = 2;
    run.VolDim2 = 3;
    run.VolDim3 = 2;
    console().clear();
  }

  // Everything the readers leave behind, as text: the run's sizes and every array.
  std::string state() const {
    std::string s;
    char one[64];
    const auto add = [&](double v) {
      // Hexadecimal output is exact, so equal strings mean equal values with no rounding to hide a
      // difference in the last bit.
      std::snprintf(one, sizeof one, "%a ", v);
      s += one;
    };
    for (int v : {run.TotalImg, run.NoVoxel, run.NopointSurNew, run.NoParam, run.NoConstraint}) add(v);
    // Subjects, time points and response rows and columns count from 1, whereas design, mask and
    // constraint indexes count from 0. Mixing the two would leave out a value or read past an
    // array.
    for (int j = 1; j <= run.NoSubject; ++j) {
      add(study.TimeCount[j]);
      add(study.ImageOffset[j]);
      add(study.PairOffset[j]);
      for (int t = 1; t <= study.TimeCount[j]; ++t) add(study.TimePoint[j][t]);
    }
    for (int r = 0; r < run.TotalImg; ++r)
      for (int c = 0; c < run.NoCovariate; ++c) add(study.Design[r][c]);
    for (int i = 0; i < run.VolDim3; ++i)
      for (int j = 0; j < run.VolDim1; ++j)
        for (int k = 0; k < run.VolDim2; ++k) add(study.MaskVolume[i][j][k]);
    for (int e = 1; e <= run.NopointSurNew; ++e)
      for (int c = 1; c <= run.TotalImg * run.DimSPD; ++c) add(study.Response[e][c]);
    add(study.ResponseMax);
    // Covers NoParam rows rather than just the NoConstraint ones in use, so the unused rows are
    // compared too.
    for (int r = 0; r < run.NoParam; ++r) {
      add(study.ConstraintRhs[r]);
      for (int m = 0; m < run.NoParam; ++m) add(study.ConstraintMatrix[r][m]);
    }
    return s;
  }

  // Reads the study through input with every input named by name(role).
  void read(StudyInput &input, const std::string (&names)[5]) {
    // The order matters: the number of images from the time points sets how many design rows and
    // volumes are needed, and the mask decides which voxels the responses keep. A failed ASSERT
    // leaves this helper only, not the test that called it.
    ASSERT_TRUE(input.time_points(run, names[0].c_str(), study));
    ASSERT_TRUE(input.design(run, names[1].c_str(), study));
    input.mask(run, names[2].c_str(), study);
    input.images(run, names[3].c_str(), study);
    input.constraints(run, 2.0, names[4].c_str(), study);
  }

  // The result holds pointers into the vectors of s and copies no values. The study passed in must
  // outlive it, and its vectors must not be resized afterwards.
  StudyArrays arrays_of(const SmallStudy &s) const {
    StudyArrays a;
    a.counts = s.counts.data();
    a.ncounts = s.counts.size();
    a.times = s.times.data();
    a.ntimes = s.times.size();
    a.design_values = s.design.data();
    a.ndesign = s.design.size();
    a.mask_values = s.mask.data();
    a.nmask = s.mask.size();
    a.responses = s.responses.data();
    a.nresponses = s.responses.size();
    a.L = s.L.data();
    a.nL = s.L.size();
    a.b = s.b.data();
    a.nb = s.b.size();
    a.columns = s.columns.data();
    a.ncolumns = s.columns.size();
    return a;
  }
};

TEST_F(Arrays, FillTheStudyOfTheFilesWithTheSameConsoleAndRunLog) {
  const SmallStudy s;
  std::string list;
  for (int v = 0; v < 12; ++v) {
    const std::string name = "image" + std::to_string(v) + ".dat";
    // One file per volume of 12 voxels, in the order of the array: volume v takes the values from
    // 12v up to 12v + 11, and six images of two components make twelve files.
    write_floats(name, std::vector<float>(s.responses.begin() + 12 * v, s.responses.begin() + 12 * (v + 1)));
    list += path(name) + "\n";
  }
  const std::string files[5] = {
      write_text("times.txt", "2 3 1\n" + numbers(s.times)), write_text("design.txt", numbers(s.design)),
      write_floats("mask.dat", s.mask), write_text("images.txt", list),
      write_text("constraints.txt", numbers(s.L) + numbers(s.b) + "2 3\n")};
  start();
  open_log();
  StudyFiles from_files;
  read(from_files, files);
  // Taken before the next start(), which wipes the sizes, the study and the console.
  const std::string file_state = state(), file_console = console(), file_log = log();

  start();
  Text memory_log;
  run_log_open_text(run, memory_log);
  StudyArrays from_arrays = arrays_of(s);
  read(from_arrays, {"times", "design", "mask", "responses", "constraints"});
  run_log_close(run);
  EXPECT_EQ(state(), file_state);
  EXPECT_EQ(console(), file_console);
  EXPECT_EQ(std::string(memory_log.data()), file_log);
  // Guards against the comparison above passing on two empty logs.
  EXPECT_THAT(file_log, testing::HasSubstr("TotalImg=6, DimSPD=2"));
  EXPECT_EQ(run.NopointSurNew, 9);  // 0.1f is inside: compared in double
}

TEST_F(Arrays, RefusalsNameTheArgument) {
  const struct {
    const char *name;
    // Each change breaks one input, and the message follows from its position. For example,
    // design[5] is row 3, covariate 2, and cutting L to 6 values leaves row 2 with two of its
    // four, so value 3 is reported.
    void (*spoil)(SmallStudy &);
    const char *message;
  } cases[] = {
      {"count beyond MaxTimePoint + 1", [](SmallStudy &s) { s.counts[1] = 4; },
       "times: subject 2 has 4 images; a subject has 0 to 3 images (MaxTimePoint + 1, host argument 3)."},
      {"count beyond the int range", [](SmallStudy &s) { s.counts[0] = 1LL << 40; },
       "times: the image count of subject 1 is out of range."},
      {"times too short", [](SmallStudy &s) { s.times.pop_back(); },
       "times: time 1 of subject 3 is missing (the array is too short)."},
      {"NaN time", [](SmallStudy &s) { s.times[3] = std::numeric_limits<float>::quiet_NaN(); },
       "times: time 2 of subject 2 is not a finite single-precision number."},
      {"infinite design value", [](SmallStudy &s) { s.design[5] = std::numeric_limits<float>::infinity(); },
       "design: covariate 2 of row 3 is not a finite single-precision number; the study needs 6 rows "
       "(TotalImg) of 2 covariates (NoCovariate)."},
      {"mask without a voxel inside", [](SmallStudy &s) { s.mask.assign(12, 0.09f); },
       "mask has no voxel above 0.1 among its 12 voxels: there is nothing to analyse."},
      {"mask too short", [](SmallStudy &s) { s.mask.pop_back(); },
       "mask holds 11 values; 12 are needed (one per voxel of the VolDim1 x VolDim2 x VolDim3 grid)."},
      {"responses too short", [](SmallStudy &s) { s.responses.resize(100); },
       "responses holds 100 values; 144 are needed (TotalImg x DimSPD volumes of VolDim1 x VolDim2 x "
       "VolDim3 values)."},
      {"L too short", [](SmallStudy &s) { s.L.resize(6); },
       "constraints: value 3 of row 2 of L is missing (the array is too short); the study needs 2 x 4 "
       "values of L (rows x NoParam), 2 of b and 2 column numbers."},
      {"column outside 1..NoParam", [](SmallStudy &s) { s.columns[1] = 5; },
       "constraints: the column number of row 2 is 5; it must be between 1 and 4 (NoParam = NoCovariate x "
       "DimSPD)."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SmallStudy s;
    // Must come before arrays_of, which records the pointers and lengths as they are at that
    // moment.
    c.spoil(s);
    StudyArrays input = arrays_of(s);
    start();
    // The message has to appear in three places, each with its own surrounding text, so a refusal
    // that reaches just one of the outputs fails.
    EXPECT_STOP(
        {
          open_log();
          read(input, {"times", "design", "mask", "responses", "constraints"});
        },
        testing::AllOf(testing::HasSubstr("STOP[Input: " + std::string(c.message) + "]"),
                       testing::HasSubstr(std::string(c.message) + "\n]\nLIVE"),
                       testing::HasSubstr("\n" + std::string(c.message) + "\n]\nSTOP")));
  }
}

}  // namespace

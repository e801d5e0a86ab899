// Constraint file and the check of the whole study.
#include <cmath>
#include <limits>

#include "support.h"

using namespace torva;
using itest::InputTest;
using itest::refused;
using itest::stopped;

namespace {

// Fixture whose start() sizes a study with three subjects and leaves 9s in the constraint arrays.
class Constraints : public InputTest {
 protected:
  // NoParam = covariates x dimspd; the constraint arrays filled with garbage first so that
  // the zeroing shows.
  void start(int covariates, int dimspd) {
    // Has to come first: it sets NoParam, which bounds the loops below, and provides the arrays
    // they write to.
    start_study(dimspd, 3, covariates, 2);
    for (int r = 0; r < run.NoParam; ++r) {
      for (int m = 0; m < run.NoParam; ++m) study.ConstraintMatrix[r][m] = 9.0f;
      study.ConstraintRhs[r] = 9.0f;
    }
  }
};

TEST_F(Constraints, EchoOfOneRowWithFourParameters) {
  start(2, 2);
  open_log();
  const long arrays_before = live_array_count();
  // Column 1 of the single row holds 1, so the 1 x 1 block echoed last is 1.000000. Before it come
  // the row of L, then b, then the column number, each in its own spacing.
  read_constraints(run, 1.0, write_text("c.txt", "1 0 -1 0\n0\n1\n").c_str(), study);
  EXPECT_EQ(console(),
            " 1.000000 0.000000 -1.000000 0.000000\n"
            "\n"
            "0.000000  \n"
            "1 \n"
            "\n"
            "1.000000\n"
            "\n"
            "\n");
  EXPECT_EQ(run.NoConstraint, 1);
  EXPECT_EQ(run.NoParam, 4);
  const float row0[] = {1.0f, 0.0f, -1.0f, 0.0f};
  for (int m = 0; m < 4; ++m) EXPECT_EQ(study.ConstraintMatrix[0][m], row0[m]);
  // The 9s from start() must be gone from the three unused rows as well.
  for (int r = 1; r < 4; ++r)
    for (int m = 0; m < 4; ++m) EXPECT_EQ(study.ConstraintMatrix[r][m], 0.0f) << r << m;
  for (int r = 0; r < 4; ++r) EXPECT_EQ(study.ConstraintRhs[r], 0.0f);
  EXPECT_EQ(study.ConstraintColumn, nullptr);  // released once the block is checked,
  EXPECT_EQ(live_array_count(), arrays_before - 1);  // with the block and the check's scratch
  EXPECT_EQ(log(), "");                     // the caller writes the two log lines
}

// 1.0000000596046447755 is just above the midpoint between 1 and 1 + 2^-23: the nearest
// float is 1 + 2^-23, while rounding the nearest double again gives 1.
TEST_F(Constraints, ValuesAreReadAsTheNearestFloat) {
  start(2, 1);
  // The midpoint is 1 + 2^-24 = 1.000000059604644775390625. Doubles near 1 lie about 2.2e-16
  // apart, so the file's value becomes exactly that midpoint as a double, and the tie then goes to
  // the even neighbour, 1. The value of b checks the same on the negative side.
  read_constraints(run, 1.0, write_text("c.txt", "1.0000000596046447755 -1\n-1.0000000596046447755\n1\n").c_str(), study);
  EXPECT_EQ(study.ConstraintMatrix[0][0], 1.0f + 0x1p-23f);
  EXPECT_EQ(study.ConstraintMatrix[0][1], -1.0f);
  EXPECT_EQ(study.ConstraintRhs[0], -1.0f - 0x1p-23f);
}

TEST_F(Constraints, NoRowsReadsNothingButPrintsSixLineBreaks) {
  start(2, 2);
  // The file's text is no number, so an attempt to parse it would end in a refusal instead of a
  // row count of 0.
  read_constraints(run, 0.0, write_text("c.txt", "this is never read").c_str(), study);
  EXPECT_EQ(console(), "\n\n\n\n\n\n");
  EXPECT_EQ(run.NoConstraint, 0);
}

// The fraction is dropped before the count is judged, so 2.9 gives 2 and -0.5 gives 0 rather than
// a refusal. With NoParam 4 the cap is 3, which is what a request for 10 gets.
TEST_F(Constraints, RequestedCountIsTruncatedAndCappedBelowNoParam) {
  // Three rows of L, then b, then columns. Two rows read the file out of step: the third
  // row of L is taken as b and as column numbers.
  const char *file_text = "1 2 3 4\n5 6 7 8\n0.5 0.25 4 3\n0.75 1.25 0.125\n1 2 3\n";
  const struct {
    double requested;
    int rows;
  } cases[] = {{10.0, 3}, {3.0, 3}, {2.9, 2}, {-0.5, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.requested);
    
    // A new study and an empty console for each case, since start() sets up the arrays again and
    // the console checks search for text an earlier case could have left.
    study = Study();
    console().clear();
    start(4, 1);
    read_constraints(run, c.requested, write_text("c.txt", file_text).c_str(), study);
    EXPECT_EQ(run.NoConstraint, c.rows);
    // The first two rows hold 1 to 8 in reading order, so row 1, column 2 is 4 + 2 + 1 = 7. The
    // third row does not follow that pattern and is checked separately below.
    for (int r = 0; r < c.rows && r < 2; ++r)
      for (int m = 0; m < 4; ++m) EXPECT_EQ(study.ConstraintMatrix[r][m], 4.0f * r + m + 1);
    // The cap of NoParam - 1 rows leaves this last row unused in each case.
    for (int m = 0; m < 4; ++m) EXPECT_EQ(study.ConstraintMatrix[3][m], 0.0f);
    // In step, the fourth line supplies b and the fifth the columns 1 2 3.
    if (c.rows == 3) {
      EXPECT_EQ(study.ConstraintMatrix[2][3], 3.0f);
      EXPECT_EQ(study.ConstraintRhs[0], 0.75f);
      EXPECT_EQ(study.ConstraintRhs[2], 0.125f);
      EXPECT_THAT(console(), testing::HasSubstr("\n1 2 3 \n\n"));
    }
    // Out of step by one line: 0.5 and 0.25 of the third line become b, and its 4 and 3 become the
    // column numbers. Row 2 of the matrix therefore stays zero.
    if (c.rows == 2) {
      EXPECT_EQ(study.ConstraintRhs[0], 0.5f);
      EXPECT_EQ(study.ConstraintRhs[1], 0.25f);
      EXPECT_EQ(study.ConstraintMatrix[2][0], 0.0f);
      EXPECT_THAT(console(), testing::HasSubstr("\n4 3 \n\n"));
    }
  }
}

TEST_F(Constraints, ListedColumnsFormTheBlockInListedOrderWithoutSeparators) {
  start(4, 1);
  // Columns 3 and 1 are taken in that order: row 1 gives 3 then 0.5, row 2 gives 1 then 0.25.
  // Sorting the columns would swap the values on each line of the block.
  read_constraints(run, 2.0, write_text("c.txt", "0.5 2 3 0\n0.25 0 1 4\n0 1.5\n3 1\n").c_str(), study);
  EXPECT_EQ(console(),
            " 0.500000 2.000000 3.000000 0.000000\n"
            " 0.250000 0.000000 1.000000 4.000000\n"
            "\n"
            "0.000000  1.500000  \n"
            "3 1 \n\n"
            "3.0000000.500000\n"
            "1.0000000.250000\n"
            "\n"
            "\n");
}

// In the second case the block is 1 1 / 3 3. From the upper triangle the second pivot is 3 - 1 x 1
// = 2, which passes, while the lower triangle would give 3 - 3 x 3 = -6. In the third case it is 1
// - 1 = 0, which prints the failure text, yet the reader still returns normally.
TEST_F(Constraints, OnlyTheUpperTriangleOfTheBlockDecidesTheCheck) {
  const struct {
    const char *name, *file, *block_and_check;
  } cases[] = {
      {"identity", "0 1 0\n0 0 1\n0 0\n2 3\n", "1.0000000.000000\n0.0000001.000000\n\n\n"},
      {"singular, upper triangle positive", "1 1 0\n3 3 0\n0 0\n1 2\n", "1.0000001.000000\n3.0000003.000000\n\n\n"},
      {"zero second pivot", "1 1 0\n1 1 0\n0 0\n1 2\n", "1.0000001.000000\n1.0000001.000000\n\n choldc failed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    
    study = Study();
    console().clear();
    start(3, 1);
    read_constraints(run, 2.0, write_text("c.txt", c.file).c_str(), study);
    // The leading space and two line breaks are the end of the column-number line and the blank
    // line after it, which pins the start of the block.
    EXPECT_THAT(console(), testing::EndsWith(std::string(" \n\n") + c.block_and_check));
  }
}

TEST_F(Constraints, UnopenableFileStopsWithoutPause) {
  // The name is never written to, so opening it fails. The requested count of 1 is valid, which
  // leaves the file as the sole reason to stop.
  const std::string file = path("missing.txt");
  EXPECT_STOP(
      {
        start(2, 2);
        open_log();
        read_constraints(run, 1.0, file.c_str(), study);
      },
      stopped("Cannot open the save file\nInput Constraint Matrix flie name: " + file + ".\n", "Fatal",
              "Cannot open the constraint file: " + file, "Input Constraint Matrix flie name: " + file + ".\n"));
}

TEST_F(Constraints, RefusedCountsAndFilesStopWithOneMessage) {
  // Appended when a number is missing or cannot be used. A whole column number outside 1 to 4 gets
  // a message without it.
  const std::string needs = "; the file needs 1 x 4 values of L (rows x NoParam), 1 of b and 1 column numbers.";
  const struct {
    const char *name;
    double requested;
    const char *file;  // null: no file (it must not be opened)
    // The echo keeps pace with the reading: with text as the second value of L, just the first
    // value has been printed. A reader that parsed the whole file before echoing would fail these
    // cases.
    const char *console_before;
    std::string problem;  // after "Constraint file <path>: ", or the whole message for a count
  } cases[] = {
      {"negative count", -1.0, nullptr, "", "Number of constraint rows (host argument 8) is -1; it must be 0 or more."},
      {"count not a number", std::numeric_limits<double>::quiet_NaN(), nullptr, "",
       "Number of constraint rows (host argument 8) is nan; it must be 0 or more."},
      {"column 0", 1.0, "1 0 0 0\n0\n0\n", " 1.000000 0.000000 0.000000 0.000000\n\n0.000000  \n",
       "the column number of row 1 is 0; it must be between 1 and 4 (NoParam = NoCovariate x DimSPD)."},
      {"column above NoParam", 1.0, "1 0 0 0\n0\n5\n", " 1.000000 0.000000 0.000000 0.000000\n\n0.000000  \n",
       "the column number of row 1 is 5; it must be between 1 and 4 (NoParam = NoCovariate x DimSPD)."},
      {"column not whole", 1.0, "1 0 0 0\n0\n1.5\n", " 1.000000 0.000000 0.000000 0.000000\n\n0.000000  \n",
       "the column number of row 1 is not a whole number" + needs},
      {"column missing", 1.0, "1 0 0 0\n0\n", " 1.000000 0.000000 0.000000 0.000000\n\n0.000000  \n",
       "the column number of row 1 is missing (the file ends early)" + needs},
      {"b missing", 1.0, "1 0 0 0\n", " 1.000000 0.000000 0.000000 0.000000\n\n",
       "value 1 of b is missing (the file ends early)" + needs},
      {"text in L", 1.0, "1 zero 0 0\n0\n1\n", " 1.000000", "value 2 of row 1 of L is not a number" + needs},
      {"infinity in L", 1.0, "1 inf 0 0\n0\n1\n", " 1.000000",
       "value 2 of row 1 of L is not a finite single-precision number" + needs},
      {"b beyond single precision", 1.0, "1 0 0 0\n-1e40\n1\n", " 1.000000 0.000000 0.000000 0.000000\n\n",
       "value 1 of b is not a finite single-precision number" + needs},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // For a refused count the path names a file that does not exist. If the reader opened it
    // before checking the count, the stop would carry the message about opening instead.
    const std::string file = c.file ? write_text("c.txt", c.file) : path("not_opened.txt");
    const std::string message = c.file ? "Constraint file " + file + ": " + c.problem : c.problem;
    EXPECT_STOP(
        {
          start(2, 2);
          open_log();
          read_constraints(run, c.requested, file.c_str(), study);
        }, refused(c.console_before, message));
  }
}

// From here on in this namespace, the name Study means this fixture and hides the type of the
// study member. Tests that build a fresh Study() have to stay above this line.
class Study : public InputTest {};

TEST_F(Study, RefusesWhatTheAnalysisCannotHandle) {
  // Four of the cases break a single rule. The one-subject case also has 0 constraint rows, so it
  // shows as well that the number of subjects is checked before the number of rows.
  const struct {
    const char *name;
    int subjects, images, covariates, dimspd, constraints;
    std::string message;
  } cases[] = {
      {"more than 100 coefficients", 50, 500, 34, 3, 1,
       "The model has NoParam = NoCovariate x DimSPD = 34 x 3 = 102 coefficients (host arguments 2 and 0); at most "
       "100 are supported."},
      {"one subject", 1, 10, 2, 1, 0,
       "The study has a single subject (NoSubject, host argument 1); the robust covariance needs at least two "
       "subjects."},
      {"no more images than coefficients", 3, 6, 3, 2, 1,
       "The study has 6 images (time-point file) but the model has 6 coefficients (NoCovariate x DimSPD = 3 x 2); "
       "it needs more images than coefficients."},
      {"no constraint to test", 5, 10, 1, 1, 0,
       "No constraint row to test (NCONSTRAINT, host argument 8, gives 0 rows; at most NoCovariate x DimSPD - 1 "
       "= 0 are used); the F test needs at least one."},
      {"no more subjects than constraints", 3, 10, 2, 2, 3,
       "The study has 3 subjects (NoSubject, host argument 1) and 3 constraint rows; it needs more subjects than "
       "constraint rows."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STOP(
        {
          run.NoSubject = c.subjects;
          run.TotalImg = c.images;
          run.NoCovariate = c.covariates;
          run.DimSPD = c.dimspd;
          run.NoParam = c.covariates * c.dimspd;
          run.NoConstraint = c.constraints;
          open_log();
          check_study(run, study);
        }, refused("", c.message));
  }
}

TEST_F(Study, AcceptsTheSmallestStudyItCanHandle) {
  // Sits right on two limits: 7 images for 6 coefficients, and 3 subjects for 2 constraint rows.
  // One less of either would be refused.
  run.NoSubject = 3;
  run.TotalImg = 7;
  run.NoCovariate = 3;
  run.DimSPD = 2;
  run.NoParam = 6;
  run.NoConstraint = 2;
  check_study(run, study);
  // Now the upper limit of 100 coefficients, again with just one image more. The subjects and
  // constraint rows carry over from the first call.
  run.NoParam = 100;
  run.NoCovariate = 100;
  run.DimSPD = 1;
  run.TotalImg = 101;
  check_study(run, study);
  // Acceptance prints nothing.
  EXPECT_EQ(console(), "");
}

}  // namespace

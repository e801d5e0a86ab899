// Time-point file and design matrix file.
#include <climits>
#include <cmath>

#include "support.h"

using namespace torva;
using itest::InputTest;
using itest::refused;

namespace {

class TimePoints : public InputTest {};
class Design : public InputTest {};

TEST_F(TimePoints, CountsOffsetsAndEchoOfTwoSubjects) {
  start_study(1, 2, 2, 3);
  ASSERT_TRUE(read_time_points(run, write_text("t.txt", "3 4\n0 1 2\n0 0.5 1 2\n").c_str(), study));
  EXPECT_EQ(run.TotalImg, 7);
  EXPECT_EQ(study.TimeCount[1], 3);
  EXPECT_EQ(study.TimeCount[2], 4);
  EXPECT_EQ(study.TimeCountCopy[1], 3);
  EXPECT_EQ(study.TimeCountCopy[2], 4);
  EXPECT_EQ(std::vector<int>(study.ImageOffset.get(), study.ImageOffset.get() + 3), (std::vector<int>{0, 3, 7}));
  EXPECT_EQ(std::vector<int>(study.PairOffset.get(), study.PairOffset.get() + 3), (std::vector<int>{0, 3, 9}));
  // Times are echoed as read, before rescaling (the largest time 2 maps to 4).
  EXPECT_EQ(console(),
            "\n"
            "\n 3 0.000000 1.000000 2.000000 "
            "\n 4 0.000000 0.500000 1.000000 2.000000 "
            "\n\n"
            "1 3 3\n"
            "2 7 9\n"
            "\n");
  const float want1[] = {0.0f, 2.0f, 4.0f}, want2[] = {0.0f, 1.0f, 2.0f, 4.0f};
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(study.TimePoint[1][t], want1[t - 1]);
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(study.TimePoint[2][t], want2[t - 1]);
}

TEST_F(TimePoints, SubjectsWithNoneOrOneImageAddNoPairs) {
  start_study(1, 3, 2, 2);
  ASSERT_TRUE(read_time_points(run, write_text("t.txt", "0 1 3  0.5  1 2 3").c_str(), study));
  EXPECT_EQ(run.TotalImg, 4);
  EXPECT_EQ(console(), "\n\n 0 \n 1 0.500000 \n 3 1.000000 2.000000 3.000000 \n\n1 0 0\n2 1 0\n3 4 3\n\n");
}

struct RescaleCase {
  const char *name;
  std::vector<int> counts;
  const char *times;
  std::vector<float> want;  // every subject's rescaled times, in file order
};

TEST_F(TimePoints, RescalingSpansZeroAndIsStoredOnceInSinglePrecision) {
  const RescaleCase cases[] = {
      {"0,1,2 -> 0,2,4", {3}, "0 1 2", {0.0f, 2.0f, 4.0f}},
      {"10,20 -> 2,4: the range always starts at 0", {2}, "10 20", {2.0f, 4.0f}},
      {"all negative: tmax stays 0", {2}, "-2 -1", {0.0f, 2.0f}},
      {"all zero stays zero", {2}, "0 0", {0.0f, 0.0f}},
      {"extremes from different subjects", {1, 2}, "5  -5 0", {4.0f, 0.0f, 2.0f}},
      // (-0.3f + 0.7f) * 4 / (0.9f + 0.7f) is 0.99999996... exactly; forming the
      // differences in single precision gives 1.0f instead.
      {"differences taken in double, not float", {3}, "-0.7 -0.3 0.9", {0.0f, std::nextafter(1.0f, 0.0f), 4.0f}},
      // (-0.67f + 1.47f) * 4 / (0.03f + 1.47f) lies just below the midpoint between two
      // floats and rounds down to 0x1.11111p+1; multiplying by 4 / span instead rounds up.
      {"quotient formed by one division in double", {3}, "-1.47 -0.67 0.03", {0.0f, 0x1.11111p+1f, 4.0f}},
      // The nearest float to the text is 1 + 2^-23 (2 t = 2 + 2^-22); through double it is 1.
      {"times read as the float nearest the text", {2}, "1.0000000596046447755 2", {2.0f + 0x1p-22f, 4.0f}},
  };
  for (const RescaleCase &c : cases) {
    SCOPED_TRACE(c.name);
    
    study = Study();
    start_study(1, static_cast<int>(c.counts.size()), 1, 4);
    std::string text;
    for (int n : c.counts) text += std::to_string(n) + " ";
    ASSERT_TRUE(read_time_points(run, write_text("t.txt", text + c.times).c_str(), study));
    std::vector<float> got;
    for (int s = 1; s <= run.NoSubject; ++s)
      for (int t = 1; t <= study.TimeCount[s]; ++t) got.push_back(study.TimePoint[s][t]);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(TimePoints, UnopenableFileReturnsAfterItsMessageAndLogLine) {
  start_study(1, 2, 2, 3);
  open_log();
  EXPECT_FALSE(read_time_points(run, path("missing.txt").c_str(), study));
  EXPECT_EQ(console(), "Cannot open the file name containing Time points.\n");
  EXPECT_EQ(log(), "Cannot open the file name containing Time points.\n");
}

struct RefusedFile {
  const char *name;
  std::string content;
  const char *console_before;  // what was echoed before the refusal
  const char *problem;         // the message after "Time-point file <path>: "
};

// NoSubject = 2, MaxTimePoint = 3: a subject has 0 to 4 images.
const RefusedFile RefusedTimeFiles[] = {
    {"count missing", "3", "", "the image count of subject 2 is missing (the file ends early)."},
    {"count is text", "3 two 0 1 2", "", "the image count of subject 2 is not a whole number."},
    {"count has a fraction", "2.5 1 0 1 2", "", "the image count of subject 1 is not a whole number."},
    {"count below 0", "-1 2 0 1", "",
     "subject 1 has -1 images; a subject has 0 to 4 images (MaxTimePoint + 1, host argument 3)."},
    {"count above MaxTimePoint + 1", "2 5 0 1 0 1 2 3 4", "",
     "subject 2 has 5 images; a subject has 0 to 4 images (MaxTimePoint + 1, host argument 3)."},
    {"time missing", "2 2\n0 1\n0\n", "\n\n 2 0.000000 1.000000 \n 2 0.000000 ",
     "time 2 of subject 2 is missing (the file ends early)."},
    {"time is text", "1 1\n0\nlate", "\n\n 1 0.000000 \n 1 ", "time 1 of subject 2 is not a number."},
    {"time with trailing text", "1 1\n0.5s 1", "\n\n 1 ", "time 1 of subject 1 is not a number."},
    {"count beyond the int range", "99999999999 1", "", "the image count of subject 1 is out of range."},
    {"time not a number (nan)", "1 1\n0\nnan", "\n\n 1 0.000000 \n 1 ",
     "time 1 of subject 2 is not a finite single-precision number."},
    {"infinite time", "2 0\n0 -inf", "\n\n 2 0.000000 ", "time 2 of subject 1 is not a finite single-precision number."},
    {"time beyond single precision", "1 1\n1e39 0", "\n\n 1 ",
     "time 1 of subject 1 is not a finite single-precision number."},
    {"number of more than 64 KiB", "1 1\n0 " + std::string(70000, '0') + "1", "\n\n 1 0.000000 \n 1 ",
     "time 1 of subject 2 is longer than 65536 characters."},
};

TEST_F(TimePoints, RefusedFilesStopWithOneMessage) {
  for (const RefusedFile &c : RefusedTimeFiles) {
    SCOPED_TRACE(c.name);
    const std::string file = write_text("t.txt", c.content);
    const std::string message = "Time-point file " + file + ": " + c.problem;
    EXPECT_STOP(
        {
          start_study(1, 2, 2, 3);
          open_log();
          read_time_points(run, file.c_str(), study);
        }, refused(c.console_before, message));
  }
}

TEST_F(TimePoints, NoSubjectBeyondTheFilesSubjectsIsNamed) {
  // The file holds two subjects' counts and their four times; NoSubject = 3 reads the first
  // time as the third count, and whichever value then fails, the refusal names NoSubject.
  struct Case { const char *name; const char *content; };
  const Case cases[] = {
      {"first time has a fraction", "2 2\n0.5 1\n0 1\n"},
      {"first time a whole number, a later one missing", "2 2\n0 1.5\n0 2.5\n"},
      {"first time above MaxTimePoint + 1", "2 2\n30 40\n50 60\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write_text("t.txt", c.content);
    EXPECT_STOP(
        {
          start_study(1, 3, 2, 3);
          open_log();
          read_time_points(run, file.c_str(), study);
        },
        testing::HasSubstr("Time-point file " + file + ": the file holds 2 image counts (then the 4 times of "
                           "those subjects), fewer than NoSubject (host argument 1) = 3 asks for."));
  }
  // A file that does not hold exactly some subjects' counts and times keeps the message of
  // the value that failed.
  const std::string file = write_text("t.txt", "2 2\n0.5 1\n0 1 7\n");
  EXPECT_STOP(
      {
        start_study(1, 3, 2, 3);
        open_log();
        read_time_points(run, file.c_str(), study);
      },
      testing::HasSubstr("Time-point file " + file + ": the image count of subject 3 is not a whole number."));
}

TEST_F(TimePoints, TableIsSizedByTheFileNotByTheArguments) {
  // NoSubject and MaxTimePoint far beyond the file: a table of their size would take
  // gigabytes. The counts the file lacks are refused, and a file that holds them all gives
  // a table as wide as its largest count.
  EXPECT_STOP(
      {
        run.DimSPD = 1;
        run.NoSubject = 2000000000;
        run.MaxTimePoint = INT_MAX;
        open_log();
        read_time_points(run, write_text("t.txt", "2 3\n").c_str(), study);
      },
      testing::AllOf(refused("", "Time-point file " + path("t.txt") +
                                     ": the image count of subject 3 is missing (the file ends early)."),
                     testing::HasSubstr("LIVE[0]")));
  // 65537 images give more within-subject pairs than an int holds; refused before any time.
  EXPECT_STOP(
      {
        start_study(1, 2, 2, INT_MAX);
        open_log();
        read_time_points(run, write_text("t.txt", "65537 0\n").c_str(), study);
      },
      refused("", "Time-point file " + path("t.txt") + ": the subjects' image pairs (c(c-1)/2 for a subject of c "
                  "images) number more than the 2147483647 supported."));
  study = Study();
  start_study(1, 2, 2, INT_MAX);
  ASSERT_TRUE(read_time_points(run, write_text("t.txt", "2 3\n0 1\n0 1 2\n").c_str(), study));
  EXPECT_EQ(study.TimePoint.high(1), 3);
  EXPECT_EQ(study.TimePoint[2][3], 4.0f);
  EXPECT_EQ(study.TimeCount.high(), 3);
}

TEST_F(Design, ReadsRowByRowAsTheNearestFloat) {
  run.TotalImg = 2;
  run.NoCovariate = 3;
  // 1.0000000596046447755 is just above the midpoint between 1 and the next float: the
  // nearest float is 1 + 2^-23, while the nearest double is the midpoint itself, which a
  // cast to float rounds (to even) down to 1.
  ASSERT_TRUE(read_design(run, write_text("d.txt", "1 0 0.25\n1 1.0000000596046447755 -3.5\n").c_str(), study));
  EXPECT_EQ(study.Design[0][0], 1.0f);
  EXPECT_EQ(study.Design[0][1], 0.0f);
  EXPECT_EQ(study.Design[0][2], 0.25f);
  EXPECT_EQ(study.Design[1][0], 1.0f);
  EXPECT_EQ(study.Design[1][1], 1.0f + 0x1p-23f) << "float read rounded twice through double";
  EXPECT_EQ(study.Design[1][2], -3.5f);
  EXPECT_EQ(console(), "");
}

TEST_F(Design, UnopenableFileReturnsAfterItsMessageAndLogLine) {
  run.TotalImg = 2;
  run.NoCovariate = 3;
  open_log();
  EXPECT_FALSE(read_design(run, path("missing.txt").c_str(), study));
  EXPECT_EQ(study.Design, nullptr);  // sized only once the file has shown its values
  EXPECT_EQ(console(), "Cannot open the design matrix file name.\n");
  EXPECT_EQ(log(), "Cannot open the design matrix file name.\n");
}

TEST_F(Design, RefusedFilesStopWithOneMessage) {
  const struct {
    const char *name, *content;
    int rows;
    const char *problem;
  } cases[] = {
      {"short file", "1 0 0.25\n1 1\n", 2, "covariate 3 of row 2 is missing (the file ends early)"},
      {"text for a number", "1 0 0.25\n1 one 2\n", 2, "covariate 2 of row 2 is not a number"},
      {"nan", "1 0 0.25\n1 nan 2\n", 2, "covariate 2 of row 2 is not a finite single-precision number"},
      {"beyond single precision", "1 0 4e38\n1 1 2\n", 2,
       "covariate 3 of row 1 is not a finite single-precision number"},
      // A design of a billion rows would take gigabytes; the file shows it has two.
      {"far fewer rows than TotalImg", "1 0 0.25\n1 1 2\n", 1000000000,
       "covariate 1 of row 3 is missing (the file ends early)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write_text("d.txt", c.content);
    const std::string message = "Design matrix file " + file + ": " + c.problem + "; the file needs " +
                                std::to_string(c.rows) + " rows (TotalImg) of 3 covariates (NoCovariate).";
    EXPECT_STOP(
        {
          run.TotalImg = c.rows;
          run.NoCovariate = 3;
          open_log();
          read_design(run, file.c_str(), study);
        }, testing::AllOf(refused("", message), testing::HasSubstr("LIVE[0]")));
  }
}

}  // namespace

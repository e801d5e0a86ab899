// Whole runs inside the test process, through a host table of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "adaptive/adaptive.h"
#include "driver/driver.h"
#include "e2e_support.h"
#include "input/input.h"

using namespace torva;

namespace {

std::vector<std::string> Args;
std::string Console;

double test_scalar(void *, int i) { return std::atof(Args[i].c_str()); }
char *test_text(void *, int i) {
  char *t = static_cast<char *>(std::calloc(Args[i].size() + 1, 1));
  std::memcpy(t, Args[i].data(), Args[i].size());
  return t;
}
void test_print(void *, const char *text) { Console += text; }
void test_pause(void *) {}
const HostOps TestOps = {nullptr,     test_print,  test_pause, test_scalar, test_text,
                         std::malloc, std::calloc, std::free,  nullptr,     nullptr};


// Runs the analysis on Args; the stop's message, or "no stop" when the run completes.
std::string run_to_stop() {
  Console.clear();
  torva::Run run(&TestOps);
  std::string outcome = "no stop";
  try {
    run_analysis(run, RunOptions());
  } catch (const RunStop &stop) {
    outcome = stop.message.data();
  }
  return outcome;
}

// Writes a float32 volume of the study's grid with value(p) at file position p.
template <typename F>
void write_volume(const std::string &path, F value) {
  const int n = std::atoi(Args[11].c_str()) * std::atoi(Args[12].c_str()) * std::atoi(Args[13].c_str());
  std::vector<float> v(n);
  for (int p = 0; p < n; ++p) v[p] = value(p);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(v.data()), 4 * n);
}

}  // namespace

TEST(InProcess, StudyWithNoVoxelToAnalyseIsRefusedSayingWhy) {
  // The study's images are replaced: every voxel constant, or a NaN in the first image at
  // every voxel, or at every other voxel (the rest constant). Step 1 analyses nothing, and
  // the run stops before step 2 instead of writing maps of zeros.
  const e2e::TempDir dir("novoxel");
  const std::vector<std::string> study = e2e::make_study(dir.path(), "--seed 5");
  ASSERT_EQ(study.size(), 14u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *name;
    std::function<float(int)> first_image;
    const char *message;  // a regular expression
  } cases[] = {
      {"every voxel constant", [](int) { return 1.0f; },
       "None of the [0-9]+ mask voxels can be analysed: every one is constant over all images\\."},
      {"every voxel non-finite", [=](int) { return nan; },
       "None of the [0-9]+ mask voxels can be analysed: every one has a non-finite value \\(NaN or "
       "infinity\\) in some image\\."},
      {"a mix of both", [=](int p) { return p % 2 ? 1.0f : nan; },
       "None of the [0-9]+ mask voxels can be analysed: [0-9]+ have a non-finite value \\(NaN or infinity\\) "
       "in some image and the other [0-9]+ are constant over all images\\."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Args = study;
    const std::vector<std::string> images = e2e::lines_of(e2e::read_file(Args[7]));
    for (size_t i = 0; i < images.size(); ++i)
      i == 0 ? write_volume(images[i], c.first_image) : write_volume(images[i], [](int) { return 1.0f; });
    EXPECT_THAT(run_to_stop(), testing::MatchesRegex(c.message));
    EXPECT_THAT(Console, testing::Not(testing::HasSubstr("END OF STEP")));
    EXPECT_EQ(live_array_count(), 0);
  }
}

TEST(InProcess, DesignWhoseCrossProductOverflowsIsRefusedBeforeTheVoxelLoop) {
  // Covariate 3 scaled by 1e20: every value is a finite float, but its sum of squares is
  // not, so (X^T X)^-1 would be NaN and every map with it.
  const e2e::TempDir dir("overflow");
  Args = e2e::make_study(dir.path(), "--seed 5");
  ASSERT_EQ(Args.size(), 14u);
  std::istringstream rows(e2e::read_file(Args[5]));
  std::ostringstream scaled;
  float a, b, c;
  while (rows >> a >> b >> c) scaled << a << " " << b << " " << c * 1e20f << "\n";
  std::ofstream(Args[5]) << scaled.str();
  EXPECT_THAT(run_to_stop(), testing::MatchesRegex("Design matrix: the sum of squares of covariate 3 over the "
                                                   "[0-9]+ rows is .*, beyond single precision, so \\(X\\^T "
                                                   "X\\)\\^-1 is not finite; rescale that covariate\\."));
  EXPECT_THAT(Console, testing::HasSubstr("nan"));  // the inverse is printed first
  EXPECT_THAT(Console, testing::Not(testing::HasSubstr("max=")));
  EXPECT_EQ(live_array_count(), 0);
}

TEST(InProcess, DesignWhoseWeightedFitsLeaveSinglePrecisionStopsAtTheFirstScaleThatShowsIt) {
  // One design value of 1e15: its square fits a float, but the scale-1 covariances fall below
  // the float range and their inversion gives NaN, which the similarity weights carry to
  // nearly every voxel from scale 2 on. The run stops there, with no result file of a later
  // scale, instead of writing NaN maps.
  const e2e::TempDir dir("design15");
  Args = e2e::make_study(dir.path(), "--seed 3");
  ASSERT_EQ(Args.size(), 14u);
  std::istringstream rows(e2e::read_file(Args[5]));
  std::ostringstream changed;
  float a, b, c;
  for (int r = 1; rows >> a >> b >> c; ++r) changed << a << " " << (r == 2 ? 1e15f : b) << " " << c << "\n";
  std::ofstream(Args[5]) << changed.str();
  EXPECT_THAT(run_to_stop(),
              testing::MatchesRegex("Scale 2 of step 3 gives a non-finite value \\(NaN or infinity\\) at [0-9]+ of "
                                    "the [0-9]+ analysed voxels: the study's values are too large or too small for "
                                    "single precision \\(the largest design value is 1e\\+15, at row 2, column 2 of "
                                    "the design matrix file\\); rescale the covariates or the images\\."));
  const std::vector<std::string> listed = e2e::lines_of(e2e::read_file(Args[10] + "/OutputFilenames.txt"));
  EXPECT_FALSE(listed.empty());
  for (const std::string &f : listed) {
    EXPECT_THAT(f, testing::HasSubstr("_h1"));
    for (float v : e2e::read_floats(f)) ASSERT_TRUE(std::isfinite(v)) << f;
  }
  EXPECT_EQ(live_array_count(), 0);
}

TEST(InProcess, StudyWhoseEveryFitOverflowsIsRefusedNamingTheInputBehindIt) {
  // No voxel is left to analyse when every fit overflows. b = 1e30: every estimate and
  // covariance is finite, but (L beta - b)^2 / var leaves single precision at every voxel; the
  // refusal names the constraints' largest value. Images of -1e19 to -1e21 everywhere: the fits
  // themselves overflow (and no response is positive, so none is taken as constant); the
  // refusal names the images and the design's largest value.
  struct Case { const char *name; bool huge_b; const char *message; };
  const Case cases[] = {
      {"b of 1e30", true,
       "None of the [0-9]+ mask voxels can be analysed: the Wald statistic overflows single precision at all "
       "[0-9]+ that are neither constant nor non-finite\\. Constraint file: its largest value is 1e\\+30 \\(b of "
       "row 1\\); rescale the constraints\\."},
      {"images of -1e19 to -1e21", false,
       "None of the [0-9]+ mask voxels can be analysed: the fit overflows single precision at all [0-9]+ that are "
       "neither constant nor non-finite: their values or the design's \\(its largest is [0-9.e+]+, at row [0-9]+, "
       "column [0-9]+ of the design matrix file\\) are too large for it; rescale the images or the covariates\\."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::TempDir dir("everyoverflow");
    Args = e2e::make_study(dir.path(), "--seed 3 --constant 0");
    ASSERT_EQ(Args.size(), 14u);
    if (c.huge_b) {
      std::ofstream(Args[9]) << "0 1 0\n1e30\n2\n";
    } else {
      for (const std::string &image : e2e::lines_of(e2e::read_file(Args[7]))) {
        std::vector<float> v = e2e::read_floats(image);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = -1e19f * (v[i] + 1.0f + static_cast<float>(i % 7));
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(v.data()),
                                                     static_cast<std::streamsize>(v.size() * sizeof(float)));
      }
    }
    EXPECT_THAT(run_to_stop(), testing::MatchesRegex(c.message));
    EXPECT_FALSE(e2e::exists(Args[10] + "/OutputFilenames.txt"));
    EXPECT_EQ(live_array_count(), 0);
  }
}

TEST(InProcess, CompleteRunReleasesEveryArray) {
  // A two-component study of its own: more arrays than the shared one-component study.
  const e2e::TempDir dir("leak");
  Args = e2e::make_study(dir.path(), "--seed 9 --dimspd 2");
  ASSERT_EQ(Args.size(), 14u);
  Console.clear();
  {
    torva::Run run(&TestOps);
    run_analysis(run, RunOptions());
  }
  EXPECT_EQ(live_array_count(), 0);
  EXPECT_THAT(Console, testing::EndsWith("\n END OF MEXFUNCTION TORVA.\n"));
}

TEST(InProcess, InMemoryRunGivesTheFileRunsMapsConsoleAndLogAndReleasesEveryArray) {
  // A two-component study read into arrays as its files hold it (float32 volumes), analysed
  // in memory: every kept map has its result file's bytes, in the list's order, the console
  // text is the file run's and the run log's lines too, inputs named by argument.
  const e2e::TempDir dir("memory");
  Args = e2e::make_study(dir.path(), "--seed 9 --dimspd 2 --mask-width 32");
  ASSERT_EQ(Args.size(), 14u);
  const e2e::TempDir results("memory_results");
  Args[10] = results.path();
  const int dimspd = std::atoi(Args[0].c_str()), subjects = std::atoi(Args[1].c_str());
  const int nparam = std::atoi(Args[2].c_str()) * dimspd;
  const int rows = std::min(std::atoi(Args[8].c_str()), nparam - 1);

  std::vector<long long> counts, columns;
  std::vector<float> times, design, mask = e2e::read_floats(Args[6]), responses, L, b;
  const std::vector<std::string> time_words = e2e::split_words(e2e::read_file(Args[4]));
  for (int s = 0; s < subjects; ++s) counts.push_back(std::atoll(time_words[s].c_str()));
  for (size_t w = subjects; w < time_words.size(); ++w)
    times.push_back(std::strtof(time_words[w].c_str(), nullptr));
  for (const std::string &w : e2e::split_words(e2e::read_file(Args[5])))
    design.push_back(std::strtof(w.c_str(), nullptr));
  for (const std::string &image : e2e::lines_of(e2e::read_file(Args[7]))) {
    const std::vector<float> v = e2e::read_floats(image);
    responses.insert(responses.end(), v.begin(), v.end());
  }
  const std::vector<std::string> words = e2e::split_words(e2e::read_file(Args[9]));
  for (int i = 0; i < rows * nparam; ++i) L.push_back(std::strtof(words[i].c_str(), nullptr));
  for (int i = 0; i < rows; ++i) b.push_back(std::strtof(words[rows * nparam + i].c_str(), nullptr));
  for (int i = 0; i < rows; ++i) columns.push_back(std::atoll(words[rows * (nparam + 1) + i].c_str()));

  RunOptions options;
  options.report = false;
  Console.clear();
  {
    torva::Run run(&TestOps);
    run_analysis(run, options);
  }
  const std::string file_console = Console;
  std::string file_log = e2e::read_file(Args[10] + "/TORVA_run_log.txt");

  StudyArrays arrays;
  arrays.counts = counts.data();
  arrays.ncounts = counts.size();
  arrays.times = times.data();
  arrays.ntimes = times.size();
  arrays.design_values = design.data();
  arrays.ndesign = design.size();
  arrays.mask_values = mask.data();
  arrays.nmask = mask.size();
  arrays.responses = responses.data();
  arrays.nresponses = responses.size();
  arrays.L = L.data();
  arrays.nL = L.size();
  arrays.b = b.data();
  arrays.nb = b.size();
  arrays.columns = columns.data();
  arrays.ncolumns = columns.size();
  ResultMemory kept;
  Text log;
  InMemoryRun memory;
  memory.study = &arrays;
  memory.results = &kept;
  memory.log = &log;
  const std::pair<int, const char *> names[] = {
      {4, "times"}, {5, "design"}, {6, "mask"}, {7, "responses"}, {9, "constraints"}, {10, "(in memory)"}};
  for (const auto &n : names) {
    for (size_t at; (at = file_log.find(":" + Args[n.first])) != std::string::npos;)
      file_log.replace(at + 1, Args[n.first].size(), n.second);
    Args[n.first] = n.second;
  }
  Console.clear();
  torva::Run run(&TestOps);
  run_analysis(run, options, nullptr, &memory);
  EXPECT_EQ(live_array_count(), 0);
  EXPECT_FALSE(run_log_is_open(run));
  EXPECT_EQ(Console, file_console);
  EXPECT_EQ(std::string(log.data()), file_log);

  const std::vector<std::string> files = e2e::lines_of(e2e::read_file(results.path() + "/OutputFilenames.txt"));
  ASSERT_EQ(kept.maps.size(), files.size());
  EXPECT_EQ(files.size(), 3u * (2 * nparam + 3));
  for (size_t m = 0; m < files.size(); ++m) {
    SCOPED_TRACE(files[m]);
    const std::vector<float> &values = kept.maps[m].values;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(values.data()), 4 * values.size()),
              e2e::read_file(files[m]));
  }
}

TEST(InProcess, StopsUnwindWithTheLogClosedAndEveryArrayReleased) {
  // A missing image list stops the run after the time table, design and mask are held.
  Args = e2e::shared_study().args;
  ASSERT_EQ(Args.size(), 14u);
  const e2e::TempDir results("stop");
  Args[10] = results.path();
  Args[7] = Args[10] + "/no_such_list.txt";
  Console.clear();
  torva::Run run(&TestOps);
  try {
    run_analysis(run, RunOptions());
    ADD_FAILURE() << "no stop";
  } catch (const RunStop &stop) {
    EXPECT_EQ(stop.kind, StopKind::Fatal);
    EXPECT_EQ(std::string(stop.message.data()), "Cannot open the input image matrix file: " + Args[7]);
  }
  EXPECT_FALSE(run_log_is_open(run));
  EXPECT_EQ(live_array_count(), 0);
  EXPECT_THAT(e2e::read_file(Args[10] + "/TORVA_run_log.txt"),
              testing::EndsWith("input image matrix file name: " + Args[7] + "\n"));
}

TEST(InProcess, ScaleOneReproducesStepOne) {
  // Scale 1 refits every voxel on its own data with weight 1: the coefficients equal the
  // step-1 ones up to rounding, and the scale-1 variance volume shows the step-1 covariance.
  Args = e2e::shared_study().args;
  ASSERT_EQ(Args.size(), 14u);
  const e2e::TempDir results("scale1");
  Args[10] = results.path();
  Console.clear();
  torva::Run run(&TestOps);
  run.DimSPD = std::atoi(Args[0].c_str());
  run.NoSubject = std::atoi(Args[1].c_str());
  run.NoCovariate = std::atoi(Args[2].c_str());
  run.MaxTimePoint = std::atoi(Args[3].c_str());
  run.NoParam = run.NoCovariate * run.DimSPD;
  run.VolDim1 = std::atoi(Args[11].c_str());
  run.VolDim2 = std::atoi(Args[12].c_str());
  run.VolDim3 = std::atoi(Args[13].c_str());
  const int NoParam = run.NoParam;
  std::vector<std::vector<float>> beta(NoParam), var(NoParam);
  std::vector<int> analysed;
  {
    torva::Study study;
    Step1Results s1;
    Neighbourhoods nb;
    Step3Arrays s3;
    allocate_startup_arrays(run, study);
    ASSERT_TRUE(read_time_points(run, Args[4].c_str(), study));
    ASSERT_TRUE(read_design(run, Args[5].c_str(), study));
    read_mask(run, Args[6].c_str(), study);
    read_images(run, Args[7].c_str(), study);
    read_constraints(run, std::atof(Args[8].c_str()), Args[9].c_str(), study);
    check_study(run, study);
    hand_on_responses(study, s1);
    run_step1(run, study, s1);
    for (int p = 1; p <= NoParam; ++p)
      for (int k = 1; k <= run.NopointSur; ++k) {
        beta[p - 1].push_back(s1.Step1Estimate[k][p]);
        var[p - 1].push_back(s1.Step1Covariance[k][p][p]);
      }
    build_neighbourhoods(run, s1, nb);
    hand_on_to_step3(study, s1, s3);
    run_step3(run, study, s1, nb, s3, Args[10].c_str());
    for (int g = 1; g <= run.NoVoxel; ++g)
      if (s1.AnalysedFlag[g] >= 1) analysed.push_back(g - 1);
  }
  EXPECT_EQ(live_array_count(), 0);
  ASSERT_EQ(analysed.size(), static_cast<size_t>(run.NopointSur));

  for (int p = 1; p <= NoParam; ++p) {
    SCOPED_TRACE(p);
    const std::vector<float> h1 = e2e::read_floats(Args[10] + "/BetaMA_h1_P" + std::to_string(p) + ".dat");
    const std::vector<float> s1 = e2e::read_floats(Args[10] + "/BetaSTD_h1_P" + std::to_string(p) + ".dat");
    for (int k = 0; k < run.NopointSur; ++k) {
      const float step1 = beta[p - 1][k];
      // A voxel with a zero step-1 covariance (a constant voxel kept by the rounding of its
      // variance) has zero working-inverse blocks: its refit is the pseudo-inverse solution 0.
      if (var[p - 1][k] == 0.0f) continue;
      EXPECT_NEAR(h1[analysed[k]], step1, 1e-3 * std::max(1.0f, std::fabs(step1))) << k;
      EXPECT_EQ(s1[analysed[k]], var[p - 1][k]) << k;
    }
  }
}
